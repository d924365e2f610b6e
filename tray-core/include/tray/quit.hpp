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

// Runs the hook on the thread "before-quit" and waits for it at most 5 s.
// `take` removes it so that it runs once; otherwise it stays registered.
void run_before_quit_hook(const shell::App& app, bool take);

// The tray's Quit: returns at once; the hook and the exit follow on the
// thread "quit".
void quit_application(const shell::App& app);

// Destroys the main window, hides the tray icon and exits with 0.
void exit_sequence(const shell::App& app);

}  // namespace tray
