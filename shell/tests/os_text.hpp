#pragma once

// The system's own words for the failures tests cause on purpose, where the
// systems differ: a folder in a file's place "Is a directory" on POSIX, and
// an access denied on Windows.

#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include "shell/windows.hpp"
#endif

namespace shell::testing {

// Creating or replacing a file where a folder is, through the system's calls.
inline std::string folder_in_the_way_text() {
#ifdef _WIN32
  return windows::error_text(ERROR_ACCESS_DENIED);
#else
  return std::make_error_code(std::errc::is_a_directory).message();
#endif
}

// Opening a folder for reading through the C library.
inline std::string folder_read_text() {
#ifdef _WIN32
  return std::make_error_code(std::errc::permission_denied).message();
#else
  return std::make_error_code(std::errc::is_a_directory).message();
#endif
}

}  // namespace shell::testing
