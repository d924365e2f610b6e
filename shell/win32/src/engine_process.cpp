// The engine's processes: a page's process that crashed, or a frame's, or
// that stayed unresponsive too long, is reloaded; a browser process that
// ended makes the view again; all within the crash limit.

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
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
      // The engine leaves its error page in the frames of that process.
      why = "lost a frame";
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      if (!unresponsive_too_long(c->clock->now())) return S_OK;
      why = "stopped responding";
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      why = "ended with the engine";
      break;
    default:
      return S_OK;  // a helper's (GPU, utility): the engine makes it again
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

// A busy page is not a hung one: the engine reports it every few seconds
// until it answers, and only a page unresponsive for the whole limit is
// loaded again. Whether it answered in between, a script tells: it completes
// only once the page runs again.
bool Wv2View::unresponsive_too_long(TimePoint now) {
  if (!unresponsive_since) {
    unresponsive_since = now;
    const std::uint64_t probe = ++responsive_probes;
    auto answered = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        [weak = weak_from_this(), probe](HRESULT, LPCWSTR) -> HRESULT {
          auto self = weak.lock();
          if (self && self->responsive_probes == probe) self->unresponsive_since.reset();
          return S_OK;
        });
    if (FAILED(web->ExecuteScript(L"0", answered.get()))) unresponsive_since.reset();
    return false;
  }
  if (now - *unresponsive_since < kUnresponsiveLimit) return false;
  unresponsive_since.reset();
  ++responsive_probes;  // the reload answers for the page
  return true;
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
