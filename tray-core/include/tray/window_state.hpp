#pragma once

// The main window apart from its content: showing and raising it, hiding it,
// always-on-top, opacity, hiding instead of closing, and whether the program
// starts hidden in the notification area.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace tray {

// Window flags of one running program.
struct WindowFlags {
  std::atomic<bool> main_window_active{false};
  std::atomic<bool> initial_show_done{false};
  std::atomic<bool> main_window_shown_once{false};
};

// Registers the flags on first use.
std::shared_ptr<WindowFlags> window_flags(const shell::App& app);

// After the first show request, the show watchdog's pauses: one before each
// further request it makes while the window is neither shown nor active.
inline constexpr std::array<std::chrono::milliseconds, 3> kShowWatchdogDelays = {
    std::chrono::milliseconds(150), std::chrono::milliseconds(400), std::chrono::milliseconds(1200)};
// Right after start-up the main window may not be registered yet: showing it
// looks this many times, with this pause between looks.
inline constexpr int kFindMainWindowTries = 6;
inline constexpr auto kFindMainWindowPause = std::chrono::milliseconds(10);

inline constexpr const char* kStartMinimisedSwitch = "--start-minimised";
inline constexpr const char* kClearOpacityScript = "document.documentElement.style.opacity = '';";
// "document.documentElement.style.opacity = '<x>';" with x in shortest form
// without exponent (1.0 gives 1, 0.5 gives 0.5).
std::string opacity_script(double x);

// By label (the configured one, else "main"), then through the window list,
// then the first window; null when there is none.
std::shared_ptr<shell::Window> find_main_window(const shell::App& app);

// UI thread (or the fallback of the request operations).
void show_main_window(const shell::App& app);
void hide_main_window(const shell::App& app);

// Any thread: hand the work to the UI thread, or do it here when that fails.
void request_show_main_window(const shell::App& app);
void request_hide_main_window(const shell::App& app);

void set_main_window_always_on_top(const shell::App& app, bool on);
void apply_opacity(const shell::App& app, double x);
bool apply_native_opacity(shell::Window& window, double x);

bool has_start_minimised_switch(const shell::App& app);
bool should_start_hidden(const shell::App& app);
void sync_autostart(const shell::App& app);

// Once, from the start-up hook after the tray icon exists.
void apply_startup_window_state(const shell::App& app);

// The app-wide hooks registered at build time.
void handle_main_window_event(shell::App& app, std::shared_ptr<shell::Window> window,
                              shell::WindowEvent& event);
void handle_main_page_load(shell::App& app, std::shared_ptr<shell::WebView> webview,
                           const shell::PageLoadEvent& event);

}  // namespace tray
