// A stand-in for the program in the update tests: started, it appends its
// version, the installer kind its file names and its command line (without
// its own path) as one line to "started.txt" beside itself, and ends.

#include <windows.h>

#include <string>

#include "shell/update/installer_kind.hpp"
#include "shell/windows.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR arguments, int) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 1;
  std::wstring log(self, n);
  log = log.substr(0, log.find_last_of(L'\\') + 1) + L"started.txt";
  const std::string line = std::string(VT_PAYLOAD_VERSION) + " " +
                           shell::update::program_installer_kind().value_or("none") + " " +
                           shell::windows::narrow(arguments) + "\n";
  HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const bool ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  return ok ? 0 : 1;
}
