#include "tray/tray_menu.hpp"

#include <mutex>

#include "tray/quit.hpp"
#include "tray/state.hpp"
#include "tray/updater.hpp"
#include "tray/window_state.hpp"

namespace tray {

namespace {

// Toggles one persisted flag, applies it, tells listeners and refreshes the
// check marks.
void toggle(shell::App& app, bool PersistedSettings::*member) {
  auto state = tray_state(app);
  if (!state) return;
  bool value;
  {
    std::lock_guard lock(state->settings->mutex);
    auto& settings = state->settings->value;
    settings.*member = !(settings.*member);
    shell::best_effort(save_settings(state->settings_path, settings));
    value = settings.*member;
  }
  if (member == &PersistedSettings::always_on_top) {
    set_main_window_always_on_top(app, value);
  } else {
    sync_autostart(app);
    if (!value) request_show_main_window(app);
  }
  {
    std::lock_guard lock(state->settings->mutex);
    Json payload = nullptr;
    try {
      payload = settings_to_json(state->settings->value);
    } catch (const Json::exception&) {
      payload = nullptr;
    }
    shell::best_effort(app.emit("settings:changed", payload));
  }
  shell::best_effort(rebuild_tray_menu(app));
}

}  // namespace

shell::Result<std::shared_ptr<shell::Menu>> build_tray_menu(const shell::App& app) {
  auto state = tray_state(app);
  if (!state) return shell::Error{"tray-core is not initialised"};
  // Each list is copied under its own lock, one after the other, so no lock is held while the menu
  // is made.
  PersistedSettings settings;
  {
    std::lock_guard lock(state->settings->mutex);
    settings = state->settings->value;
  }
  std::vector<ExtraTrayItem> extras;
  {
    std::lock_guard lock(state->extra_items->mutex);
    extras = state->extra_items->items;
  }
  const std::string& name = state->app_name;

  std::vector<shell::MenuItem> items;
  items.push_back(shell::MenuItem::item("show", "Show " + name));
  if (state->show_hide_item) items.push_back(shell::MenuItem::item("hide", "Hide " + name));
  items.push_back(shell::MenuItem::separator());
  if (state->show_always_on_top_item) {
    items.push_back(shell::MenuItem::check("always-on-top", "Always on Top", settings.always_on_top));
  }
  items.push_back(shell::MenuItem::check("start-minimised", "Start Minimised", settings.start_minimised));
  if (!extras.empty()) {
    items.push_back(shell::MenuItem::separator());
    // The prefix keeps host ids apart from the built-in ones: a host item "quit" becomes
    // "extra:quit" and does not end the program.
    for (const auto& extra : extras)
      items.push_back(shell::MenuItem::item(kExtraPrefix + extra.id, extra.label));
  }
  items.push_back(shell::MenuItem::separator());
  items.push_back(shell::MenuItem::item("check-updates", "Check for Updates"));
  items.push_back(shell::MenuItem::item("version", "Version " + app.version(), /*enabled=*/false));
  items.push_back(shell::MenuItem::item("quit", "Quit"));
  return app.make_menu(std::move(items));
}

shell::Result<void> rebuild_tray_menu(const shell::App& app) {
  auto icon = app.tray_by_id(kTrayIconId);
  // Without an icon there is nothing to refresh, which counts as success.
  if (!icon) return shell::success();
  auto menu = build_tray_menu(app);
  if (!menu) return menu.error_value();
  return icon->set_menu(*menu);
}

shell::Result<void> create_tray(const shell::App& app, std::optional<std::string> tooltip) {
  auto state = tray_state(app);
  if (!state) return shell::Error{"tray-core is not initialised"};
  auto menu = build_tray_menu(app);
  if (!menu) return menu.error_value();
  const auto& icon = app.context().default_window_icon;
  if (!icon) return shell::Error{"asset not found: default window icon"};

  shell::TrayDesc desc;
  desc.id = kTrayIconId;
  desc.icon = *icon;
  desc.tooltip = tooltip.value_or(state->app_name);
  desc.menu = *menu;
  desc.on_menu = &handle_menu_event;
  desc.on_icon = &handle_tray_icon_event;
  auto created = app.create_tray_icon(std::move(desc));
  if (!created) return created.error_value();
  // Reached only once the icon exists, so a failed create_tray starts no checks.
  start_periodic_update_checks(app);
  return shell::success();
}

void handle_menu_event(shell::App& app, const std::string& id) {
  if (id == "show") {
    request_show_main_window(app);
  } else if (id == "hide") {
    request_hide_main_window(app);
  } else if (id == "quit") {
    quit_application(app);
  } else if (id == "always-on-top") {
    toggle(app, &PersistedSettings::always_on_top);
  } else if (id == "start-minimised") {
    toggle(app, &PersistedSettings::start_minimised);
  } else if (id == "check-updates") {
    spawn_interactive_update_check(app);
    shell::best_effort(app.emit("tray:check-updates", nullptr));
  } else if (id.starts_with(kExtraPrefix)) {
    std::string_view own = id;
    while (own.starts_with(kExtraPrefix)) own.remove_prefix(std::string_view(kExtraPrefix).size());
    shell::best_effort(app.emit("tray:action", std::string(own)));
  }
}

void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  if (event.button != E::Button::left) return;
  // A click counts on release; the press before it does nothing.
  bool released_click = event.kind == E::Kind::click && event.state == E::ButtonState::up;
  if (released_click || event.kind == E::Kind::double_click) request_show_main_window(app);
}

}  // namespace tray
