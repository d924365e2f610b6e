#pragma once

// The notification-area icon and its menu: the way back to the hidden window,
// the persisted toggles, the host's own items, updates, the version and Quit.

#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/result.hpp"

namespace tray {

inline constexpr const char* kTrayIconId = "main-tray";
inline constexpr const char* kExtraPrefix = "extra:";

// Needs init_tray_base. Also starts the periodic update checks.
shell::Result<void> create_tray(const shell::App& app, std::optional<std::string> tooltip = std::nullopt);

shell::Result<std::shared_ptr<shell::Menu>> build_tray_menu(const shell::App& app);
// Builds the menu again and sets it on the icon, if there is one.
shell::Result<void> rebuild_tray_menu(const shell::App& app);

void handle_menu_event(shell::App& app, const std::string& id);
void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

}  // namespace tray
