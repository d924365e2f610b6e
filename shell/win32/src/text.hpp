#pragma once

// UTF-8 inside the program, UTF-16 at every Win32 call: converted here only.

#include <windows.h>

#include <string>
#include <string_view>

namespace shell::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for an error code, with the code.
std::string error_text(DWORD code);
// The text for GetLastError(), prefixed with the call that failed.
std::string last_error(std::string_view call);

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
