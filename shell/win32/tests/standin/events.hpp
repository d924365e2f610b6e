#pragma once

// The event-argument objects the stand-in raises, and deferrals.

#include "state.hpp"
#include "stubs.hpp"

namespace standin {

// T is deduced from both arguments, so the value must have exactly the type that `out` points to.
// FALSE and 1 fit a BOOL* because BOOL is int.
template <class T>
HRESULT give(T* out, T value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

// Calls `then` once, when completed (or at once when nobody took it).
class Deferral final : public Com<gen::NotImpl_ICoreWebView2Deferral, gen::in_chain_ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> then) : Com("ICoreWebView2Deferral"), then_(std::move(then)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (!then_) {
      problem("ICoreWebView2Deferral::Complete called twice");
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    // The callback is moved out and the member cleared before the call, so a Complete() made from
    // inside it is reported as a second call instead of running it again. The local copy also
    // keeps the callback's captures alive while it runs.
    auto then = std::move(then_);
    then_ = nullptr;
    then();
    return S_OK;
  }

 private:
  void drop() override { then_ = nullptr; }
  std::function<void()> then_;
};

// Args that may be deferred: `finish` runs after the handlers, or when the
// deferral a handler took is completed.
class Deferrable {
 public:
  // Without a deferral, `finish` runs before this returns. With one, it is stored until
  // Complete(). If a handler both took and completed its deferral while it ran, run() found
  // nothing stored at that time, so completed_ is the sign to run `finish` now.
  void deferrable_finish(std::function<void()> finish) {
    if (deferred_) {
      finish_ = std::move(finish);
      if (completed_) run();
    } else {
      finish();
    }
  }
  // The callback captures a bare `this` and takes no reference, so the arguments object has to
  // stay alive until the deferral is completed.
  HRESULT take_deferral(ICoreWebView2Deferral** out) {
    if (!out) return E_POINTER;
    deferred_ = true;
    *out = new Deferral([this] {
      completed_ = true;
      run();
    });
    return S_OK;
  }

 private:
  void run() {
    // Emptying finish_ before the call means `finish` runs at most once. No member is touched
    // after f().
    if (auto f = std::move(finish_)) {
      finish_ = nullptr;
      f();
    }
  }
  bool deferred_ = false;
  bool completed_ = false;
  std::function<void()> finish_;
};

class NavigationStartingArgs final : public Com<gen::NotImpl_ICoreWebView2NavigationStartingEventArgs3,
                                                gen::in_chain_ICoreWebView2NavigationStartingEventArgs3> {
 public:
  NavigationStartingArgs(std::wstring uri, BOOL user, UINT64 id, COREWEBVIEW2_NAVIGATION_KIND kind)
      : Com("ICoreWebView2NavigationStartingEventArgs"),
        uri_(std::move(uri)),
        user_(user),
        id_(id),
        kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(uri_, v); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return give(v, user_); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override { return give(v, FALSE); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return give(v, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    // Any nonzero value is kept as given, so test `cancel` for being nonzero and do not compare it
    // with TRUE. With several handlers the last write counts.
    cancel = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return give(v, id_); }
  HRESULT STDMETHODCALLTYPE get_NavigationKind(COREWEBVIEW2_NAVIGATION_KIND* v) override {
    return give(v, kind_);
  }
  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
  BOOL user_;
  UINT64 id_;
  COREWEBVIEW2_NAVIGATION_KIND kind_;
};

class NavigationCompletedArgs final : public Com<gen::NotImpl_ICoreWebView2NavigationCompletedEventArgs2,
                                                 gen::in_chain_ICoreWebView2NavigationCompletedEventArgs2> {
 public:
  NavigationCompletedArgs(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status, int http)
      : Com("ICoreWebView2NavigationCompletedEventArgs"), id_(id), status_(status), http_(http) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* v) override {
    // WebView2 uses the UNKNOWN error status when there was no network error, so the HTTP status
    // has to be checked as well. UNKNOWN with 200 is a success, UNKNOWN with 404 is not, and any
    // other error status fails whatever the HTTP status is.
    return give(v, status_ == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN && http_ < 400 ? TRUE : FALSE);
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* v) override {
    return give(v, status_);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return give(v, id_); }
  HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* v) override { return give(v, http_); }

 private:
  UINT64 id_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  int http_;
};

class ContentLoadingArgs final : public Com<gen::NotImpl_ICoreWebView2ContentLoadingEventArgs,
                                            gen::in_chain_ICoreWebView2ContentLoadingEventArgs> {
 public:
  explicit ContentLoadingArgs(UINT64 id) : Com("ICoreWebView2ContentLoadingEventArgs"), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* v) override { return give(v, FALSE); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return give(v, id_); }

 private:
  UINT64 id_;
};

class SourceChangedArgs final : public Com<gen::NotImpl_ICoreWebView2SourceChangedEventArgs,
                                           gen::in_chain_ICoreWebView2SourceChangedEventArgs> {
 public:
  SourceChangedArgs() : Com("ICoreWebView2SourceChangedEventArgs") {}
  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* v) override { return give(v, TRUE); }
};

class DomContentLoadedArgs final : public Com<gen::NotImpl_ICoreWebView2DOMContentLoadedEventArgs,
                                              gen::in_chain_ICoreWebView2DOMContentLoadedEventArgs> {
 public:
  explicit DomContentLoadedArgs(UINT64 id) : Com("ICoreWebView2DOMContentLoadedEventArgs"), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return give(v, id_); }

 private:
  UINT64 id_;
};

// The frame a pop-up came from, as the engine describes it.
class FrameInfo final
    : public Com<gen::NotImpl_ICoreWebView2FrameInfo2, gen::in_chain_ICoreWebView2FrameInfo2> {
 public:
  explicit FrameInfo(COREWEBVIEW2_FRAME_KIND kind) : Com("ICoreWebView2FrameInfo"), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_FrameKind(COREWEBVIEW2_FRAME_KIND* v) override { return give(v, kind_); }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* v) override { return out_string(L"", v); }

 private:
  COREWEBVIEW2_FRAME_KIND kind_;
};

class NewWindowArgs final : public Com<gen::NotImpl_ICoreWebView2NewWindowRequestedEventArgs3,
                                       gen::in_chain_ICoreWebView2NewWindowRequestedEventArgs3>,
                            public Deferrable {
 public:
  NewWindowArgs(std::wstring uri, BOOL user, COREWEBVIEW2_FRAME_KIND source)
      : Com("ICoreWebView2NewWindowRequestedEventArgs"), uri_(std::move(uri)), user_(user), source_(source) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(uri_, v); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* v) override {
    new_window = Ref<ICoreWebView2>::share(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** v) override { return new_window.copy_to(v); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return give(v, handled); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return give(v, user_); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return take_deferral(out); }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* v) override { return out_string(L"", v); }
  HRESULT STDMETHODCALLTYPE get_OriginalSourceFrameInfo(ICoreWebView2FrameInfo** v) override {
    if (!v) return E_POINTER;
    *v = new FrameInfo(source_);
    return S_OK;
  }
  BOOL handled = FALSE;
  Ref<ICoreWebView2> new_window;

 private:
  void drop() override { new_window.reset(); }
  std::wstring uri_;
  BOOL user_;
  COREWEBVIEW2_FRAME_KIND source_;
};

class KeyPressedArgs final : public Com<gen::NotImpl_ICoreWebView2AcceleratorKeyPressedEventArgs,
                                        gen::in_chain_ICoreWebView2AcceleratorKeyPressedEventArgs> {
 public:
  KeyPressedArgs(UINT key, bool alt)
      : Com("ICoreWebView2AcceleratorKeyPressedEventArgs"), key_(key), alt_(alt) {}
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* v) override {
    return give(v, alt_ ? COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN : COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN);
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* v) override { return give(v, key_); }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* v) override {
    return give(v, alt_ ? INT{1 << 29} : INT{0});
  }
  HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* v) override {
    COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
    status.RepeatCount = 1;
    status.IsMenuKeyDown = alt_ ? TRUE : FALSE;
    return give(v, status);
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return give(v, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled = v;
    return S_OK;
  }
  BOOL handled = FALSE;

 private:
  UINT key_;
  bool alt_;
};

class ProcessFailedArgs final : public Com<gen::NotImpl_ICoreWebView2ProcessFailedEventArgs3,
                                           gen::in_chain_ICoreWebView2ProcessFailedEventArgs3> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : Com("ICoreWebView2ProcessFailedEventArgs"), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* v) override {
    return give(v, kind_);
  }
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* v) override {
    // The reason is derived from the kind: a hung render process gives UNRESPONSIVE, and any other
    // kind, such as an exited browser process, gives CRASHED.
    return give(v, kind_ == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
                       ? COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE
                       : COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
  }
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* v) override { return give(v, 1); }
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* v) override { return out_string(L"", v); }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

}  // namespace standin
