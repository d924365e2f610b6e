// The session's end: the exit request, with the system told why it waits.

#include "session_end.hpp"

#include <algorithm>

namespace shell::win32 {

namespace {

constexpr const wchar_t* kSessionClass = L"VeltroShellSession";

}  // namespace

SessionEndWatch::SessionEndWatch(std::shared_ptr<Core> core) : core_(std::move(core)) {
  register_window_class(kSessionClass, &SessionEndWatch::proc);
  hwnd_ = CreateWindowExW(0, kSessionClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, this_module(), this);
  if (!hwnd_)
    core_->diagnostic("[shell] the end of the session goes unheard: " + last_error("CreateWindowExW"));
}

SessionEndWatch::~SessionEndWatch() {
  if (!hwnd_) return;
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  DestroyWindow(hwnd_);
}

LRESULT CALLBACK SessionEndWatch::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<SessionEndWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_QUERYENDSESSION:
      // Never in the way: the save waits until the end is certain.
      return TRUE;
    case WM_ENDSESSION:
      if (wp && self) self->session_ends();
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Windows may end the process once this returns: the save runs while the
// loop is turned here, so that what it asks of the UI thread is answered,
// for at most the bound, and the app has stopped when it returns.
void SessionEndWatch::session_ends() {
  Core& core = *core_;
  if (core.stopping) return;
  const BOOL blocking = ShutdownBlockReasonCreate(hwnd_, L"Saving your session");
  core.exit_requested(0);
  const auto deadline = core.clock->now() + kSessionEndWait;
  bool quit_seen = false;
  while (!core.stopping && !quit_seen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core.clock->now());
    if (left.count() <= 0) break;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<long long>(left.count(), 100)),
                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Again for the loop's own wait, which ends on it.
        PostQuitMessage(static_cast<int>(msg.wParam));
        quit_seen = true;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  if (blocking) ShutdownBlockReasonDestroy(hwnd_);
  if (!core.stopping) {
    core.diagnostic("[shell] the session ends: the save did not finish in time");
    core.stop(0);
  }
}

}  // namespace shell::win32
