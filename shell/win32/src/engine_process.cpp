// The engine's processes: a page's process that crashed or stopped
// responding is reloaded, a browser process that ended makes the view again,
// within the crash limit.

#include "webview2_host.hpp"

namespace shell::win32 {

void Wv2View::add_process_events() {
  listen(web.get(), &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
         &Wv2View::on_process_failed);
}

HRESULT Wv2View::on_process_failed(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
  auto c = core();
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
  auto verdict = crashes.crashed(c->clock->now());
  if (auto line = CrashReloads::line(verdict, why)) c->diagnostic(*line);
  if (verdict != CrashReloads::Verdict::reload) return S_OK;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    // Not from inside the dying engine's own event.
    best_effort(c->post([weak = weak_from_this()] {
      if (auto v = weak.lock(); v && v->alive()) v->remake();
    }));
  } else {
    web->Reload();
  }
  return S_OK;
}

void Wv2View::remake() {
  release_engine();
  state = State::creating;
  {
    std::lock_guard lock(mu_);
    if (!pending_navigation && !url_.empty()) pending_navigation = url_;
  }
  if (auto started = start(); !started) fail(started.error_value());
}

}  // namespace shell::win32
