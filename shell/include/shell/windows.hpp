#pragma once

// Windows only: text between the program's UTF-8 and the system's UTF-16, and
// the system's own words for an error code.

#ifdef _WIN32

#include <string>
#include <string_view>

#include "shell/facilities.hpp"
#include "shell/result.hpp"

namespace shell::windows {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// FormatMessage's text for a GetLastError() code, without the line break.
std::string error_text(unsigned long code);

// Starts the installer through the Windows shell (its verb, no working
// folder, shown or not) and does not wait for it; `params` joined with single
// spaces, as written.
Result<void> start_installer(const InstallerLaunch& launch);

}  // namespace shell::windows

#endif
