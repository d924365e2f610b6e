#pragma once

// The notification area as the tray icons meet it: the shell's call, and
// when to ask again for an icon it refused.

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <optional>

namespace shell::win32 {

// The shell's call for adding an icon; a test puts a shell that refuses in
// its place.
inline BOOL(WINAPI* add_notify_icon)(DWORD, PNOTIFYICONDATAW) = &Shell_NotifyIconW;

// Started at sign-in, the program may come before the taskbar, and a busy
// shell may let the call time out: a refused icon is asked for again after
// the delay for its attempt (0 is the first retry), and again when the shell
// announces itself ("TaskbarCreated"). None once the bound has passed.
inline constexpr auto kTrayWaitBound = std::chrono::seconds(60);
std::optional<std::chrono::milliseconds> tray_retry_delay(int attempt);

}  // namespace shell::win32
