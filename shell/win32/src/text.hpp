#pragma once

// UTF-8 inside the program, UTF-16 at every Win32 call: converted by the
// shell's one helper.

#include <windows.h>

#include <string>
#include <string_view>

#include "shell/windows.hpp"

namespace shell::win32 {

using shell::windows::error_text;
using shell::windows::narrow;
using shell::windows::widen;

// The text for GetLastError(), prefixed with the call that failed.
inline std::string last_error(std::string_view call) {
  const DWORD code = GetLastError();
  return std::string(call) + ": " + error_text(code);
}

// Copies `text` into a fixed Win32 buffer, cut with an ellipsis where it does
// not fit.
template <std::size_t N>
void copy_into(wchar_t (&buffer)[N], std::wstring_view text) {
  static_assert(N > 1);
  std::size_t n = text.size();
  if (n >= N) n = N - 2;
  text.copy(buffer, n);
  if (n < text.size()) buffer[n++] = L'\u2026';
  buffer[n] = L'\0';
}

}  // namespace shell::win32
