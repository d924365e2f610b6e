/*
 * Converts text between UTF-8 and UTF-16, turns system error codes into readable messages, and
 * launches an installer through the Windows shell. The launch widens its UTF-8 inputs for the wide
 * API. When the call fails, the error code becomes a message that is narrowed back to UTF-8 and
 * returned as an error.
 */
#include "shell/windows.hpp"

#include <windows.h>

#include <shellapi.h>

namespace shell::windows {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call has no output buffer and returns the length needed; the second fills a string
  // of that size. Because the input size is explicit, no terminator is counted.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, so it is freed with LocalFree once copied. On failure it
  // stays null with n at 0, and the result falls back to "error " plus the number.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", n);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

Result<void> start_installer(const InstallerLaunch& launch) {
  std::string params;
  for (const auto& p : launch.params) {
    if (!params.empty()) params += ' ';
    params += p;
  }
  // These strings must live until ShellExecuteExW returns, because info holds just pointers into
  // them.
  const std::wstring verb = widen(launch.verb);
  const std::wstring file = launch.file.wstring();
  const std::wstring parameters = widen(params);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC makes the call finish the launch before it returns, and NO_UI leaves error reporting
  // to the caller.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = verb.c_str();
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = launch.show ? SW_SHOW : SW_HIDE;
  if (!ShellExecuteExW(&info))
    return error("ShellExecuteEx " + launch.file.string() + ": " + error_text(GetLastError()));
  return success();
}

}  // namespace shell::windows
