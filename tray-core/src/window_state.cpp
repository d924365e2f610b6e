#include "tray/window_state.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

#include "tray/state.hpp"

namespace tray {

namespace {

constexpr const char* kDefaultMainLabel = "main";

std::string main_label(const shell::App& app) {
  auto state = tray_state(app);
  return state ? state->main_window_label : kDefaultMainLabel;
}

// Settings are copied out under the lock so that no window request or sleep
// ever happens while it is held.
bool stored_always_on_top(const TrayBaseState& state) {
  std::lock_guard lock(state.settings->mutex);
  return state.settings->value.always_on_top;
}

double stored_opacity(const TrayBaseState& state) {
  std::lock_guard lock(state.settings->mutex);
  return state.settings->value.opacity;
}

bool stored_start_minimised(const shell::App& app) {
  auto state = tray_state(app);
  if (!state) return false;
  std::lock_guard lock(state->settings->mutex);
  return state->settings->value.start_minimised;
}

// The native window may only be touched on the UI thread; the fallback of the
// request operations can run elsewhere and then does without the native steps.
shell::NativeWindow* native_on_ui(const shell::App& app, shell::Window& window) {
  return app.on_main_thread() ? window.native() : nullptr;
}

// NaN counts as opaque: an invisible window would be the worse mistake.
double clamp_unit(double x) {
  if (std::isnan(x)) return 1.0;
  return x <= 0.0 ? 0.0 : std::min(x, 1.0);  // also turns -0 into 0
}

bool shown_or_active(const WindowFlags& flags) {
  return flags.main_window_active.load() || flags.main_window_shown_once.load();
}

// Covers a first show request that came before the window existed.
void run_visibility_watchdog(const shell::App& app) {
  auto flags = window_flags(app);
  const auto& clock = app.clock();

  clock->sleep_for(kShowWatchdogDelays[0]);
  if (shown_or_active(*flags)) return;
  if (has_start_minimised_switch(app) || stored_start_minimised(app)) return;
  request_show_main_window(app);

  clock->sleep_for(kShowWatchdogDelays[1]);
  if (shown_or_active(*flags) || should_start_hidden(app)) return;
  request_show_main_window(app);

  clock->sleep_for(kShowWatchdogDelays[2]);
  if (shown_or_active(*flags) || should_start_hidden(app)) return;
  request_show_main_window(app);
}

}  // namespace

std::shared_ptr<WindowFlags> window_flags(const shell::App& app) {
  if (auto flags = app.state<WindowFlags>()) return flags;
  // Two threads may race here; the loser's object is dropped and both get the winner's.
  shell::best_effort(app.manage<WindowFlags>(std::make_shared<WindowFlags>()));
  return app.state<WindowFlags>();
}

std::string opacity_script(double x) {
  // Fixed notation with no precision is the shortest form that reads back
  // exactly, and never uses an exponent (1e-7 gives 0.0000001).
  char digits[400];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, x, std::chars_format::fixed);
  const std::string number = ec == std::errc{} ? std::string(digits, end) : std::string("1");
  return "document.documentElement.style.opacity = '" + number + "';";
}

std::shared_ptr<shell::Window> find_main_window(const shell::App& app) {
  const std::string label = main_label(app);
  if (auto window = app.get_window(label)) return window;
  auto windows = app.windows();
  for (const auto& window : windows) {
    if (window && window->label() == label) return window;
  }
  return windows.empty() ? nullptr : windows.front();
}

void show_main_window(const shell::App& app) {
  auto window = find_main_window(app);
  // Right after start-up the window may not be registered yet.
  for (int tries = 1; !window && tries < kFindMainWindowTries; ++tries) {
    app.clock()->sleep_for(kFindMainWindowPause);
    window = find_main_window(app);
  }
  if (!window) return;

  auto state = tray_state(app);
  const bool pinned = state && stored_always_on_top(*state);

  shell::best_effort(window->unminimize());
  shell::best_effort(window->show());
  if (auto* native = native_on_ui(app, *window)) {
    if (native->is_minimised()) native->restore();
    native->show();
    native->bring_to_front();
  }

  // Briefly on top so that the window comes forward even when another
  // program holds the foreground.
  if (!pinned) shell::best_effort(window->set_always_on_top(true));
  shell::best_effort(window->set_focus());
  if (!pinned) shell::best_effort(window->set_always_on_top(false));

  if (state && app.on_main_thread())
    shell::best_effort(apply_native_opacity(*window, stored_opacity(*state)));

  auto flags = window_flags(app);
  flags->main_window_active.store(true);
  flags->main_window_shown_once.store(true);
}

void hide_main_window(const shell::App& app) {
  auto window = find_main_window(app);
  if (!window) return;
  if (auto* native = native_on_ui(app, *window)) native->hide();
  shell::best_effort(window->hide());
  window_flags(app)->main_window_active.store(false);
}

void request_show_main_window(const shell::App& app) {
  if (!app.run_on_main_thread([app] { show_main_window(app); })) show_main_window(app);
}

void request_hide_main_window(const shell::App& app) {
  if (!app.run_on_main_thread([app] { hide_main_window(app); })) hide_main_window(app);
}

void set_main_window_always_on_top(const shell::App& app, bool on) {
  if (auto window = find_main_window(app)) shell::best_effort(window->set_always_on_top(on));
}

void apply_opacity(const shell::App& app, double x) {
  x = clamp_unit(x);
  auto window = find_main_window(app);
  if (!window) return;
  const bool native = app.on_main_thread() && apply_native_opacity(*window, x);
  auto webview = window->webview();
  if (!webview) return;
  // With native alpha in place a page-level opacity would dim the page twice.
  shell::best_effort(webview->eval(native ? std::string(kClearOpacityScript) : opacity_script(x)));
}

bool apply_native_opacity(shell::Window& window, double x) {
  auto* native = window.native();
  if (native == nullptr) return false;

  double scaled = std::round(x * 255.0);
  if (std::isnan(scaled)) scaled = 255.0;
  const auto alpha = static_cast<std::uint8_t>(std::clamp(scaled, 0.0, 255.0));

  const bool layered = native->layered();
  if (alpha == 255) {
    // A layered window costs compositing even at full alpha.
    if (layered) {
      native->set_layered(false);
      native->refresh_frame();
    }
    return true;
  }
  if (!layered) {
    native->set_layered(true);
    native->refresh_frame();
  }
  return native->set_alpha(alpha);
}

bool has_start_minimised_switch(const shell::App& app) {
  const auto args = app.args();
  return std::ranges::any_of(args, [](const std::string& arg) { return arg == kStartMinimisedSwitch; });
}

bool should_start_hidden(const shell::App& app) {
  return has_start_minimised_switch(app) || stored_start_minimised(app);
}

void sync_autostart(const shell::App& app) {
  if (stored_start_minimised(app)) {
    shell::best_effort(app.autostart_enable());
  } else {
    shell::best_effort(app.autostart_disable());
  }
}

void apply_startup_window_state(const shell::App& app) {
  auto state = tray_state(app);
  if (!state) return;
  bool always_on_top = false;
  double opacity = 1.0;
  bool start_minimised = false;
  {
    std::lock_guard lock(state->settings->mutex);
    always_on_top = state->settings->value.always_on_top;
    opacity = state->settings->value.opacity;
    start_minimised = state->settings->value.start_minimised;
  }

  if (auto window = find_main_window(app)) shell::best_effort(window->set_always_on_top(always_on_top));
  apply_opacity(app, opacity);

  if (window_flags(app)->initial_show_done.exchange(true)) return;
  if (has_start_minimised_switch(app) || start_minimised || !state->auto_show_main_window) return;

  request_show_main_window(app);
  // Without a thread the page-load hook still shows the window.
  shell::best_effort(app.spawn("show-watchdog", [app] { run_visibility_watchdog(app); }));
}

void handle_main_window_event(shell::App& app, std::shared_ptr<shell::Window> window,
                              shell::WindowEvent& event) {
  if (!window) return;
  switch (event.kind) {
    case shell::WindowEvent::Kind::close_requested: {
      // Once quitting has begun, closing must not be turned into hiding.
      if (auto quitting = quitting_flag(app); quitting && quitting->value.load()) return;
      if (window->label() != main_label(app)) return;
      event.prevent_close();
      request_hide_main_window(app);
      return;
    }
    case shell::WindowEvent::Kind::focus_changed:
      if (window->label() == main_label(app)) window_flags(app)->main_window_active.store(event.focused);
      return;
    default:
      return;
  }
}

void handle_main_page_load(shell::App& app, std::shared_ptr<shell::WebView> webview,
                           const shell::PageLoadEvent& event) {
  if (event.phase != shell::PageLoadPhase::finished || !webview) return;
  if (webview->label() != main_label(app)) return;
  if (has_start_minimised_switch(app) || stored_start_minimised(app)) return;
  if (auto state = tray_state(app); state && !state->auto_show_main_window) return;
  if (window_flags(app)->main_window_shown_once.load()) return;
  request_show_main_window(app);
}

}  // namespace tray
