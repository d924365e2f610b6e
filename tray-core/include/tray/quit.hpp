#pragma once

// The orderly quit: one last chance for the host to save its state, bounded
// in time, then the window and the tray icon go and the process ends.

#include <chrono>

#include "shell/app.hpp"
#include "tray/state.hpp"

namespace tray {

inline constexpr auto kBeforeQuitWait = std::chrono::seconds(5);

// Replaces any hook registered before; dropped when tray-core is not set up.
void set_before_quit_hook(const shell::App& app, BeforeQuitHook hook);

}  // namespace tray
