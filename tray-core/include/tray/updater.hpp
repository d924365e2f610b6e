#pragma once

// Keeping the program current: a silent check at start and every 24 hours,
// and a check with message boxes from the tray menu.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/result.hpp"

namespace tray {

inline constexpr auto kUpdatePeriod = std::chrono::hours(24);

struct OfferedUpdate {
  std::string version;
  std::shared_ptr<void> details;  // the facility's own record of the update
};

// The update facility as the check uses it.
class UpdateFacility {
 public:
  virtual ~UpdateFacility() = default;
  virtual shell::Result<std::optional<OfferedUpdate>> check() = 0;
  // Does not return when the installer started (the process ends).
  // `on_handover` runs once the verified installer is ready, right before it
  // is started and the process ends.
  virtual shell::Result<void> download_and_install(const OfferedUpdate& update,
                                                   const std::function<void()>& on_handover) = 0;
};

// Builds a facility from the app's configuration, anew for every check.
using UpdateFacilityFactory =
    std::function<shell::Result<std::unique_ptr<UpdateFacility>>(const shell::App&)>;

// Which factory the checks use (managed state; registered once).
void set_update_facility_factory(const shell::App& app, UpdateFacilityFactory factory);

// Never reports failure to its caller: events, lines and (interactive) boxes.
void check_for_updates(const shell::App& app, bool interactive);

void start_periodic_update_checks(const shell::App& app);
void spawn_interactive_update_check(const shell::App& app);
void emit_update_status(const shell::App& app, const std::string& status, std::optional<std::string> detail);
void show_update_dialog(const shell::App& app, const std::string& title, const std::string& text);

}  // namespace tray
