// Asking the running program to exit from another process: the desktop's
// exit request, which the program answers as the Linux program answers
// SIGTERM (its session saved, then the end with 0). The uninstallers ask
// before they remove its files.

#include "internal.hpp"
#include "shell/win32/backend.hpp"

namespace shell::win32 {

UINT exit_request_message() {
  static const UINT message = RegisterWindowMessageW(L"VeltroShellExitRequest");
  return message;
}

Result<void> end_running_copy(const std::string& identifier, std::chrono::milliseconds wait) {
  HWND loop = FindWindowExW(HWND_MESSAGE, nullptr, kLoopClass, widen(identifier).c_str());
  if (!loop) return success();
  DWORD pid = 0;
  GetWindowThreadProcessId(loop, &pid);
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process) return Error{last_error("OpenProcess")};
  if (!PostMessageW(loop, exit_request_message(), 0, 0)) return Error{last_error("PostMessageW")};
  const DWORD waited = WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count()));
  if (waited == WAIT_OBJECT_0) return success();
  return Error{waited == WAIT_TIMEOUT ? "it did not end in time" : last_error("WaitForSingleObject")};
}

Result<void> prepare_uninstall(const AppContext& context, std::chrono::milliseconds wait) {
  auto ended = end_running_copy(context.identifier, wait);
  // The start at sign-in goes even when the running copy stays.
  auto removed = autostart_remove(context.product_name);
  if (!ended) return Error{"the running program: " + ended.error()};
  return removed;
}

}  // namespace shell::win32
