// Downloads: where each goes, asked of the window's hook, and how it ended.

#include "webview2_host.hpp"

namespace shell::win32 {

namespace {

std::string download_interrupt_text(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason) {
  switch (reason) {
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_FAILED:
      return "the file could not be written";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED:
      return "access to the file was denied";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE:
      return "the disk is full";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_DISCONNECTED:
      return "the network failed";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT:
      return "the network timed out";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_FAILED:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_BAD_CONTENT:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_UNEXPECTED_RESPONSE:
      return "the server failed";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_UNAUTHORIZED:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_FORBIDDEN:
      return "the server refused it";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED:
      return "cancelled";
    default:
      return "interrupted (reason " + std::to_string(static_cast<int>(reason)) + ")";
  }
}

}  // namespace

void Wv2View::add_download_events() {
  if (auto web4 = web.query<ICoreWebView2_4>()) {
    listen(web4.get(), &ICoreWebView2_4::add_DownloadStarting, &ICoreWebView2_4::remove_DownloadStarting,
           &Wv2View::on_download_starting);
  } else if (auto c = core()) {
    c->diagnostic("[shell] web view: this runtime does not report downloads");
  }
}

HRESULT Wv2View::on_download_starting(ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
  if (!args) return S_OK;
  auto hook = desc.on_download;
  if (!hook) return S_OK;  // the engine's own way
  ComPtr<ICoreWebView2DownloadOperation> operation;
  args->get_DownloadOperation(operation.put());
  if (!operation) return S_OK;
  CoTaskText raw;
  operation->get_Uri(raw.put());
  std::string url = raw.utf8();
  args->get_ResultFilePath(raw.put());
  std::wstring proposed = widen(raw.utf8());
  const std::uint64_t id = ++downloads_started;
  DownloadEvent event{
      DownloadEvent::Kind::requested, url, std::filesystem::path(proposed), std::nullopt, false, id};
  if (!hook(shared_from_this(), event)) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  if (auto e = failed(args->put_ResultFilePath(event.destination.c_str()), "ResultFilePath")) {
    if (auto c = core()) c->diagnostic("[shell] download of " + address_for_log(url) + " failed: " + *e);
    args->put_Cancel(TRUE);
    return S_OK;
  }
  args->put_Handled(TRUE);  // no download bubble of the engine's own

  auto weak = weak_from_this();
  auto changed = make_handler<ICoreWebView2StateChangedEventHandler>(
      [weak, id](ICoreWebView2DownloadOperation* op, IUnknown*) -> HRESULT {
        auto self = weak.lock();
        return self ? self->on_download_state_changed(id, op) : S_OK;
      });
  Download record{operation, {}, url};
  if (FAILED(operation->add_StateChanged(changed.get(), &record.token))) return S_OK;
  downloads.emplace(id, std::move(record));
  return S_OK;
}

// Only the end of a download is reported: an interruption the engine can
// resume is not one.
HRESULT Wv2View::on_download_state_changed(std::uint64_t id, ICoreWebView2DownloadOperation* op) {
  if (!op) return S_OK;
  COREWEBVIEW2_DOWNLOAD_STATE now{};
  op->get_State(&now);
  if (now == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
  if (now == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED && resumes(id, op)) return S_OK;
  download_ended(id, op, now);
  return S_OK;
}

bool Wv2View::resumes(std::uint64_t id, ICoreWebView2DownloadOperation* op) {
  auto it = downloads.find(id);
  BOOL can = FALSE;
  if (it == downloads.end() || FAILED(op->get_CanResume(&can)) || !can) return false;
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason{};
  op->get_InterruptReason(&reason);
  switch (reason) {
    // These the engine resumes by itself, from the start.
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT:
      return true;
    default:
      break;
  }
  if (it->second.resumed >= kDownloadResumes) return false;
  ++it->second.resumed;
  return SUCCEEDED(op->Resume());
}

void Wv2View::download_ended(std::uint64_t id, ICoreWebView2DownloadOperation* op,
                             COREWEBVIEW2_DOWNLOAD_STATE ended) {
  auto it = downloads.find(id);
  if (it == downloads.end()) return;
  Download record = std::move(it->second);
  downloads.erase(it);
  record.operation->remove_StateChanged(record.token);

  DownloadEvent event{DownloadEvent::Kind::finished, record.url, {}, std::nullopt, false, id};
  if (ended == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
    event.success = true;
    CoTaskText raw;
    op->get_ResultFilePath(raw.put());
    std::string path = raw.utf8();
    if (!path.empty()) event.path = std::filesystem::path(widen(path));
  } else {
    COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason{};
    op->get_InterruptReason(&reason);
    if (reason != COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED) {
      if (auto c = core())
        c->diagnostic("[shell] download of " + address_for_log(record.url) +
                      " failed: " + download_interrupt_text(reason));
    }
  }
  if (auto hook = desc.on_download) hook(shared_from_this(), event);
}

}  // namespace shell::win32
