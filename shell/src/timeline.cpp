#include "shell/timeline.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace shell {

void timeline_mark(std::string_view what) {
  static const bool enabled = std::getenv("VT_TIMELINE") != nullptr;
  if (!enabled) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const double ms = std::chrono::duration<double, std::milli>(now).count();
  // One write per line, so that lines of several threads do not interleave.
  const std::string line = "[timeline] " + std::to_string(ms) + " " + std::string(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace shell
