#pragma once

// A download: the starting event's args and the operation whose state the
// host follows.

#include "events.hpp"

namespace standin {

class DownloadOperation final
    : public Com<gen::NotImpl_ICoreWebView2DownloadOperation, gen::in_chain_ICoreWebView2DownloadOperation> {
 public:
  // How it goes (standin_page_download): 0 completes, 1 fails, 2 is
  // interrupted by the network and completes once resumed, 3 is interrupted
  // and resumed by the engine itself, 4 is interrupted on every attempt.
  DownloadOperation(std::shared_ptr<Ui> ui, std::wstring uri, std::string body, int how)
      : Com("ICoreWebView2DownloadOperation"),
        ui_(std::move(ui)),
        uri_(std::move(uri)),
        body_(std::move(body)),
        how_(how),
        interruptions_(how == 2 || how == 3 ? 1
                       : how == 4           ? 1000
                                            : 0) {}
  STANDIN_EVENT(BytesReceivedChanged, ICoreWebView2BytesReceivedChangedEventHandler, bytes_changed_)
  STANDIN_EVENT(EstimatedEndTimeChanged, ICoreWebView2EstimatedEndTimeChangedEventHandler, end_time_changed_)
  STANDIN_EVENT(StateChanged, ICoreWebView2StateChangedEventHandler, state_changed_)
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(uri_, v); }
  HRESULT STDMETHODCALLTYPE get_ContentDisposition(LPWSTR* v) override {
    return out_string(L"attachment", v);
  }
  HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* v) override {
    return out_string(L"application/octet-stream", v);
  }
  HRESULT STDMETHODCALLTYPE get_TotalBytesToReceive(INT64* v) override {
    return give(v, static_cast<INT64>(body_.size()));
  }
  HRESULT STDMETHODCALLTYPE get_BytesReceived(INT64* v) override { return give(v, received_); }
  HRESULT STDMETHODCALLTYPE get_EstimatedEndTime(LPWSTR* v) override { return out_string(L"", v); }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* v) override { return out_string(path, v); }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* v) override { return give(v, state_); }
  HRESULT STDMETHODCALLTYPE get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* v) override {
    return give(v, reason_);
  }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    if (state_ == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) cancel_requested_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanResume(BOOL* v) override { return give(v, can_resume_); }
  HRESULT STDMETHODCALLTYPE Resume() override {
    if (state_ != COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED || !can_resume_)
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    resume();
    return S_OK;
  }

  // The path the download is written to: the engine's proposal, then the
  // host's choice.
  std::wstring path;

  // Writes the body (unless it fails, is interrupted or was cancelled) and
  // reports the end.
  void run() {
    if (cancel_requested_) return end(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED);
    if (how_ == 1) return end(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED);
    if (interruptions_ > 0) {
      --interruptions_;
      can_resume_ = TRUE;
      if (how_ != 3) return end(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_DISCONNECTED);
      // Interruptions of this kind the engine resumes on its own, from the start.
      end(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE);
      auto self = Ref<DownloadOperation>::share(this);
      ui_->post([self] {
        if (self->state_ == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) self->resume();
      });
      return;
    }
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    bool ok = file != INVALID_HANDLE_VALUE &&
              WriteFile(file, body_.data(), static_cast<DWORD>(body_.size()), &written, nullptr) &&
              written == body_.size();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!ok) {
      DeleteFileW(path.c_str());
      return end(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_FAILED);
    }
    received_ = static_cast<INT64>(body_.size());
    bytes_changed_.raise(static_cast<ICoreWebView2DownloadOperation*>(this), static_cast<IUnknown*>(nullptr));
    state_ = COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
    log("download-completed " + narrow(path.c_str()));
    state_changed_.raise(static_cast<ICoreWebView2DownloadOperation*>(this), static_cast<IUnknown*>(nullptr));
  }

  void resume() {
    state_ = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    reason_ = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
    can_resume_ = FALSE;
    received_ = 0;
    log("download-resumed " + narrow(path.c_str()));
    state_changed_.raise(static_cast<ICoreWebView2DownloadOperation*>(this), static_cast<IUnknown*>(nullptr));
    auto self = Ref<DownloadOperation>::share(this);
    ui_->post([self] { self->run(); });
  }

  void end(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason) {
    state_ = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
    reason_ = reason;
    log("download-interrupted " + narrow(path.c_str()) + " " + std::to_string(static_cast<int>(reason)));
    state_changed_.raise(static_cast<ICoreWebView2DownloadOperation*>(this), static_cast<IUnknown*>(nullptr));
  }

 private:
  void drop() override {
    bytes_changed_.clear();
    end_time_changed_.clear();
    state_changed_.clear();
  }
  std::shared_ptr<Ui> ui_;
  std::wstring uri_;
  std::string body_;
  int how_;
  int interruptions_;
  BOOL can_resume_ = FALSE;
  INT64 received_ = 0;
  bool cancel_requested_ = false;
  COREWEBVIEW2_DOWNLOAD_STATE state_ = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason_ = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
  Handlers<ICoreWebView2BytesReceivedChangedEventHandler> bytes_changed_;
  Handlers<ICoreWebView2EstimatedEndTimeChangedEventHandler> end_time_changed_;
  Handlers<ICoreWebView2StateChangedEventHandler> state_changed_;
};

// The event args hold a reference on the operation, so it stays alive while the host decides,
// including through a deferral.
class DownloadStartingArgs final : public Com<gen::NotImpl_ICoreWebView2DownloadStartingEventArgs,
                                              gen::in_chain_ICoreWebView2DownloadStartingEventArgs>,
                                   public Deferrable {
 public:
  explicit DownloadStartingArgs(Ref<DownloadOperation> op)
      : Com("ICoreWebView2DownloadStartingEventArgs"), op_(std::move(op)) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** v) override {
    return op_.copy_to(v);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return give(v, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* v) override { return out_string(op_->path, v); }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR v) override {
    // The engine takes a full path only.
    if (!v) return E_POINTER;
    // Each test stops at the end of a short string, so nothing past the terminator is read. "C:\x"
    // and "C:/x" pass, "C:x" and "x.txt" are refused because they depend on a current folder.
    bool drive = iswalpha(v[0]) && v[1] == L':' && (v[2] == L'\\' || v[2] == L'/');
    // Accepts network paths such as "\\server\share\x". Only the form is checked; a folder that
    // does not exist shows up in run as a file failure.
    bool share = v[0] == L'\\' && v[1] == L'\\';
    if (!drive && !share) return E_INVALIDARG;
    // Stored in the operation, so the operation's own get_ResultFilePath and the later write both
    // use the host's choice.
    op_->path = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return give(v, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return take_deferral(out); }
  // Separate from the operation's Cancel: setting it here does not change the operation.
  BOOL cancel = FALSE;
  BOOL handled = FALSE;

 private:
  void drop() override { op_.reset(); }
  Ref<DownloadOperation> op_;
};

}  // namespace standin
