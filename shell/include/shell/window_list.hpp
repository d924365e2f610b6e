#pragma once

// A desktop backend's list of windows, under a lock of the backend's own
// (which may guard more than the list): found by label from any thread, and
// left out once gone.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/window.hpp"

namespace shell {

template <class W>
std::shared_ptr<Window> find_labelled(std::mutex& mu, const std::vector<std::shared_ptr<W>>& windows,
                                      const std::string& label) {
  std::lock_guard lock(mu);
  for (const auto& w : windows) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

template <class W>
std::vector<std::shared_ptr<Window>> all_windows(std::mutex& mu,
                                                 const std::vector<std::shared_ptr<W>>& windows) {
  std::lock_guard lock(mu);
  return {windows.begin(), windows.end()};
}

template <class W>
void forget_window(std::mutex& mu, std::vector<std::shared_ptr<W>>& windows, const W& window) {
  std::lock_guard lock(mu);
  std::erase_if(windows, [&](const std::shared_ptr<W>& w) { return w.get() == &window; });
}

}  // namespace shell
