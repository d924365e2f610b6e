// Acts on another program's desktop from inside the same Wine prefix, as a
// user would: waits for its tray icon, chooses the last entry of its menu,
// reads and answers a message box.
//   desktop_probe wait-tray ID
//   desktop_probe choose-last ID
//   desktop_probe message-box [yes|no]
//   desktop_probe window-geometry TITLE
// Exit code 0 when done, 1 when what it waits for never came (30 s).

#include <windows.h>

#include <cstdio>
#include <string>

#include "internal.hpp"
#include "text.hpp"

namespace {

using shell::win32::kTrayClass;
using shell::win32::kTrayMessage;

template <class F>
auto wait_for(F find) -> decltype(find()) {
  for (int i = 0; i < 1500; ++i) {
    if (auto found = find()) return found;
    Sleep(20);
  }
  return find();
}

HWND tray(const std::wstring& id) {
  return wait_for([&] { return FindWindowW(kTrayClass, id.c_str()); });
}

// The menu opens as the shell's report of a right click asks; its last
// entry is chosen with the keyboard (Up from no selection, then Enter), as
// the menu takes it from a user. The menu itself lives in the other process,
// out of this one's reach.
int choose_last(const std::wstring& id) {
  HWND icon = tray(id);
  if (!icon) return 1;
  PostMessageW(icon, kTrayMessage, MAKEWPARAM(200, 200), MAKELPARAM(WM_CONTEXTMENU, 1));
  HWND popup = wait_for([] {
    HWND p = FindWindowW(L"#32768", nullptr);
    return p && IsWindowVisible(p) ? p : nullptr;
  });
  if (!popup) return 1;
  PostMessageW(popup, WM_KEYDOWN, VK_UP, 0);
  Sleep(200);
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  return 0;
}

// Prints the box's title and text, a line each, then presses the button.
// A message box is the dialog with its text in item 0xFFFF (an installer's
// window is a dialog too).
int message_box(WPARAM button) {
  HWND box = wait_for([] {
    for (HWND b = FindWindowW(L"#32770", nullptr); b; b = FindWindowExW(nullptr, b, L"#32770", nullptr)) {
      if (IsWindowVisible(b) && GetDlgItem(b, 0xFFFF)) return b;
    }
    return HWND{};
  });
  if (!box) return 1;
  wchar_t title[256] = {};
  wchar_t text[1024] = {};
  GetWindowTextW(box, title, 255);
  GetDlgItemTextW(box, 0xFFFF, text, 1023);
  std::printf("%s\n%s\n", shell::win32::narrow(title).c_str(), shell::win32::narrow(text).c_str());
  std::fflush(stdout);
  PostMessageW(box, WM_COMMAND, button, 0);
  return 0;
}

// Prints the window's DPI, its outer and client sizes and where the
// engine's window (the page) lies in its client area, in physical pixels.
int window_geometry(const std::wstring& title) {
  SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HWND window = wait_for([&] { return FindWindowW(shell::win32::kWindowClass, title.c_str()); });
  if (!window) return 1;
  HWND page = wait_for([&] { return FindWindowExW(window, nullptr, L"VtStandInWebView", nullptr); });
  if (!page) return 1;
  RECT outer{}, client{}, at{};
  GetWindowRect(window, &outer);
  GetClientRect(window, &client);
  GetWindowRect(page, &at);
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&at), 2);
  std::printf("dpi %u\nwindow %ld %ld\nclient %ld %ld\npage %ld %ld %ld %ld\n", GetDpiForWindow(window),
              outer.right - outer.left, outer.bottom - outer.top, client.right, client.bottom, at.left,
              at.top, at.right, at.bottom);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring what = argc > 1 ? argv[1] : L"";
  if (what == L"wait-tray" && argc == 3) return tray(argv[2]) ? 0 : 1;
  if (what == L"choose-last" && argc == 3) return choose_last(argv[2]);
  if (what == L"message-box" && argc == 2) return message_box(IDOK);
  if (what == L"message-box" && argc == 3) return message_box(std::wstring(argv[2]) == L"yes" ? IDYES : IDNO);
  if (what == L"window-geometry" && argc == 3) return window_geometry(argv[2]);
  std::fprintf(
      stderr,
      "usage: desktop_probe wait-tray ID | choose-last ID | message-box [yes|no] | window-geometry TITLE\n");
  return 2;
}
