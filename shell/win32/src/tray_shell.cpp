// When a refused tray icon is asked for again.

#include "tray_shell.hpp"

#include <algorithm>

namespace shell::win32 {

std::optional<std::chrono::milliseconds> tray_retry_delay(int attempt) {
  using std::chrono::milliseconds;
  // 100 ms, doubled up to 5 s a wait; the waits before it count to the bound.
  auto delay = [](int n) { return std::min(milliseconds(100) * (1 << std::min(n, 6)), milliseconds(5000)); };
  milliseconds waited{0};
  for (int n = 0; n < attempt; ++n) waited += delay(n);
  if (waited + delay(attempt) > kTrayWaitBound) return std::nullopt;
  return delay(attempt);
}

}  // namespace shell::win32
