// The engine's events: the top-level page's navigations and loads, pop-ups,
// downloads and failed processes, each into the window's hooks.

#include <nlohmann/json.hpp>

#include "webview2_host.hpp"

namespace shell::win32 {

namespace {

using Args = ICoreWebView2NavigationStartingEventArgs;

// Reasons that mean the same to a reader share one text. A reason not listed keeps its number, so
// the log line can still be traced to the engine's enumeration.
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

// Whether the top-level page asked for a pop-up, not one of its frames;
// false where the runtime does not say.
bool from_top_level(ICoreWebView2NewWindowRequestedEventArgs* args) {
  auto args3 =
      ComPtr<ICoreWebView2NewWindowRequestedEventArgs>::share(args)
          .query<ICoreWebView2NewWindowRequestedEventArgs3>(IID_ICoreWebView2NewWindowRequestedEventArgs3);
  ComPtr<ICoreWebView2FrameInfo> source;
  if (!args3 || FAILED(args3->get_OriginalSourceFrameInfo(source.put()))) return false;
  auto info = source.query<ICoreWebView2FrameInfo2>(IID_ICoreWebView2FrameInfo2);
  COREWEBVIEW2_FRAME_KIND kind = COREWEBVIEW2_FRAME_KIND_UNKNOWN;
  return info && SUCCEEDED(info->get_FrameKind(&kind)) && kind == COREWEBVIEW2_FRAME_KIND_MAIN_FRAME;
}

}  // namespace

void Wv2View::add_events() {
  auto weak = weak_from_this();

  // The top-level frame's navigations only: a frame's own come through
  // FrameNavigationStarting, which the program is never asked about. The
  // reserved path loads in neither.
  listen(web.get(), &ICoreWebView2::add_NavigationStarting, &ICoreWebView2::remove_NavigationStarting,
         IID_ICoreWebView2NavigationStartingEventHandler, [weak](ICoreWebView2*, Args* args) -> HRESULT {
           auto self = weak.lock();
           if (!self || !args) return S_OK;
           LPWSTR raw = nullptr;
           args->get_Uri(&raw);
           const std::string uri = take_text(raw);
           UINT64 id = 0;
           args->get_NavigationId(&id);
           if (self->error_page_starts(uri, id)) return S_OK;
           bool allowed = true;
           if (auto hook = self->desc.on_navigation) {
             if (auto parsed = Url::parse(uri)) allowed = hook(*parsed);
           }
           if (!allowed || on_reserved_path(self->desc.reserved_path, uri)) {
             args->put_Cancel(TRUE);
             self->announced.erase(id);  // a refused redirect ends its load untold
             return S_OK;
           }
           // A server's redirect is asked about again, but it is the same load.
           const bool known = self->announced.contains(id);
           self->announced[id] = uri;
           if (!known) {
             set_drag_strip_shown(self->parent, false);
             self->dispatch_page_load(PageLoadEvent{uri, PageLoadPhase::started});
           }
           return S_OK;
         });

  listen(web.get(), &ICoreWebView2::add_FrameNavigationStarting,
         &ICoreWebView2::remove_FrameNavigationStarting, IID_ICoreWebView2NavigationStartingEventHandler,
         [weak](ICoreWebView2*, Args* args) -> HRESULT {
           auto self = weak.lock();
           if (!self || !args) return S_OK;
           LPWSTR raw = nullptr;
           args->get_Uri(&raw);
           if (on_reserved_path(self->desc.reserved_path, take_text(raw))) args->put_Cancel(TRUE);
           return S_OK;
         });

  listen(web.get(), &ICoreWebView2::add_NavigationCompleted, &ICoreWebView2::remove_NavigationCompleted,
         IID_ICoreWebView2NavigationCompletedEventHandler,
         [weak](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
           auto self = weak.lock();
           if (!self || !args) return S_OK;
           UINT64 id = 0;
           args->get_NavigationId(&id);
           BOOL ok = FALSE;
           args->get_IsSuccess(&ok);
           if (id != 0 && id == self->error_page.navigation) {
             if (ok) self->probe_bar();
             return S_OK;
           }
           auto it = self->announced.find(id);
           if (it == self->announced.end()) return S_OK;
           const std::string url = std::move(it->second);
           self->announced.erase(it);
           if (ok) self->probe_bar();
           self->dispatch_page_load(PageLoadEvent{url, PageLoadPhase::finished});
           if (!ok) self->load_failed(url, args);
           return S_OK;
         });

  listen(web.get(), &ICoreWebView2::add_SourceChanged, &ICoreWebView2::remove_SourceChanged,
         IID_ICoreWebView2SourceChangedEventHandler,
         [weak](ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs*) -> HRESULT {
           auto self = weak.lock();
           if (!self || !sender) return S_OK;
           LPWSTR raw = nullptr;
           sender->get_Source(&raw);
           std::string source = take_text(raw);
           // The program's page for a failed load stands at the failed address.
           if (!self->error_page.failed_url.empty() && source == self->error_page_address())
             source = self->error_page.failed_url;
           self->set_url(std::move(source));
           return S_OK;
         });

  // Never a second window: the request is always handled here, and the
  // program decides where the address goes.
  listen(web.get(), &ICoreWebView2::add_NewWindowRequested, &ICoreWebView2::remove_NewWindowRequested,
         IID_ICoreWebView2NewWindowRequestedEventHandler,
         [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
           if (!args) return S_OK;
           args->put_Handled(TRUE);
           auto self = weak.lock();
           if (!self) return S_OK;
           LPWSTR raw = nullptr;
           args->get_Uri(&raw);
           std::string uri = take_text(raw);
           BOOL gesture = FALSE;
           args->get_IsUserInitiated(&gesture);
           if (auto hook = self->desc.on_new_window) {
             // window.open() without an address would have shown about:blank.
             hook(NewWindowRequest{uri.empty() ? "about:blank" : std::move(uri), gesture != FALSE,
                                   from_top_level(args)});
           }
           return S_OK;
         });

  listen(web.get(), &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
         IID_ICoreWebView2ProcessFailedEventHandler,
         [weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
           auto self = weak.lock();
           auto c = self ? self->core() : nullptr;
           if (!c || !args) return S_OK;
           COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
           args->get_ProcessFailedKind(&kind);
           std::string why;
           switch (kind) {
             case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
               why = "crashed";
               break;
             case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
               why = "stopped responding";
               break;
             case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
               why = "ended with the engine";
               break;
             default:
               return S_OK;  // a frame's or a helper's: the engine recovers on its own
           }
           auto verdict = self->crashes.crashed(c->clock->now());
           if (auto line = CrashReloads::line(verdict, why)) c->diagnostic(*line);
           if (verdict != CrashReloads::Verdict::reload) return S_OK;
           if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
             // Not from inside the dying engine's own event.
             (void)c->post([weak] {
               if (auto v = weak.lock(); v && v->alive()) v->remake();
             });
           } else {
             self->web->Reload();
           }
           return S_OK;
         });

  if (auto web4 = web.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    listen(web4.get(), &ICoreWebView2_4::add_DownloadStarting, &ICoreWebView2_4::remove_DownloadStarting,
           IID_ICoreWebView2DownloadStartingEventHandler,
           [weak](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
             auto self = weak.lock();
             if (!self || !args) return S_OK;
             self->download_starting(args);
             return S_OK;
           });
  } else if (auto c = core()) {
    c->diagnostic("[shell] web view: this runtime does not report downloads");
  }
}

// Asks the hook while the engine waits for this event to return. The hook may refuse, or change
// the destination in the event; after that the download is recorded so that its end can be matched
// by id.
void Wv2View::download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
  auto hook = desc.on_download;
  if (!hook) return;  // the engine's own way
  ComPtr<ICoreWebView2DownloadOperation> operation;
  args->get_DownloadOperation(operation.put());
  if (!operation) return;
  LPWSTR raw = nullptr;
  operation->get_Uri(&raw);
  std::string url = take_text(raw);
  args->get_ResultFilePath(&raw);
  std::wstring proposed = widen(take_text(raw));
  // Counted up before use, so the first download has id 1 when the counter starts at 0. The
  // requested and finished events carry the same id, which tells two downloads of one address
  // apart.
  const std::uint64_t id = ++downloads_started;
  DownloadEvent event{
      DownloadEvent::Kind::requested, url, std::filesystem::path(proposed), std::nullopt, false, id};
  if (!hook(shared_from_this(), event)) {
    // A refused download gets no record, so no finished event follows it.
    args->put_Cancel(TRUE);
    return;
  }
  // The path is read back from the event, since the hook may have changed it.
  if (auto e = failed(args->put_ResultFilePath(event.destination.c_str()), "ResultFilePath")) {
    if (auto c = core()) c->diagnostic("[shell] download of " + address_for_log(url) + " failed: " + *e);
    args->put_Cancel(TRUE);
    return;
  }
  args->put_Handled(TRUE);  // no download bubble of the engine's own

  auto weak = weak_from_this();
  auto changed = make_handler<ICoreWebView2StateChangedEventHandler>(
      IID_ICoreWebView2StateChangedEventHandler,
      [weak, id](ICoreWebView2DownloadOperation* op, IUnknown*) -> HRESULT {
        auto self = weak.lock();
        if (!self || !op) return S_OK;
        COREWEBVIEW2_DOWNLOAD_STATE now{};
        op->get_State(&now);
        // Only an end matters here: completed or interrupted.
        if (now == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
        self->download_ended(id, op, now);
        return S_OK;
      });
  Download record{operation, {}, url};
  if (FAILED(operation->add_StateChanged(changed.get(), &record.token))) return;
  // The record keeps the operation alive and holds the token needed to remove the handler.
  downloads.emplace(id, std::move(record));
}

void Wv2View::download_ended(std::uint64_t id, ICoreWebView2DownloadOperation* op,
                             COREWEBVIEW2_DOWNLOAD_STATE ended) {
  auto it = downloads.find(id);
  // An end already handled, or one whose record release_engine dropped, is not reported again.
  if (it == downloads.end()) return;
  // The record leaves the map before the handler is removed and the hook called, so nothing either
  // of them sets off can find it a second time.
  Download record = std::move(it->second);
  downloads.erase(it);
  record.operation->remove_StateChanged(record.token);

  // Starts as a failure without a path; only a completed download sets success.
  DownloadEvent event{DownloadEvent::Kind::finished, record.url, {}, std::nullopt, false, id};
  if (ended == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
    event.success = true;
    LPWSTR raw = nullptr;
    op->get_ResultFilePath(&raw);
    std::string path = take_text(raw);
    if (!path.empty()) event.path = std::filesystem::path(widen(path));
  } else {
    COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason{};
    op->get_InterruptReason(&reason);
    // A cancel by the user is no fault worth a log line, but the hook still gets the finished
    // event with success false.
    if (reason != COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED) {
      if (auto c = core())
        c->diagnostic("[shell] download of " + address_for_log(record.url) +
                      " failed: " + download_interrupt_text(reason));
    }
  }
  if (auto hook = desc.on_download) hook(shared_from_this(), event);
}

// Whether the page shows its title bar, for the window's own caption test
// where the engine leaves the page's drag area to the window.
void Wv2View::probe_bar() {
  // Without a title bar selector, or with the engine released, there is nothing to ask.
  if (!desc.drag_strip || desc.drag_strip->element.empty() || !web) return;
  // The JSON dump turns the selector into a quoted script literal: [id="bar"] becomes
  // "[id=\"bar\"]", so its quotes cannot end the string early. The two exclamation marks reduce
  // the found element or null to true or false.
  const std::string script =
      "!!document.querySelector(" + nlohmann::json(desc.drag_strip->element).dump() + ")";
  auto weak = weak_from_this();
  auto done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
      IID_ICoreWebView2ExecuteScriptCompletedHandler, [weak](HRESULT hr, LPCWSTR result) -> HRESULT {
        auto self = weak.lock();
        if (self && self->alive() && SUCCEEDED(hr) && result) {
          // The engine returns the result as JSON text, so a found element reads as true without
          // quotes. A script that throws, as on a malformed selector, gives null and counts as not
          // shown.
          set_drag_strip_shown(self->parent, std::wstring_view(result) == L"true");
        }
        return S_OK;
      });
  web->ExecuteScript(widen(script).c_str(), done.get());
}

}  // namespace shell::win32
