#include "tray/updater.hpp"

#include "shell/json.hpp"
#include "shell/log.hpp"
#include "tray/quit.hpp"
#include "tray/state.hpp"

namespace tray {

namespace {

struct FactorySlot {
  UpdateFacilityFactory factory;
};

std::string display_name(const shell::App& app) {
  if (auto state = tray_state(app)) return state->app_name;
  return app.product_name();
}

std::string title(const shell::App& app, const char* suffix) {
  return display_name(app) + " \u2014 " + suffix;
}

void set_quitting(const shell::App& app, bool value) {
  if (auto flag = quitting_flag(app)) flag->value.exchange(value);
}

}  // namespace

void set_update_facility_factory(const shell::App& app, UpdateFacilityFactory factory) {
  app.manage(std::make_shared<FactorySlot>(FactorySlot{std::move(factory)}));
}

void emit_update_status(const shell::App& app, const std::string& status, std::optional<std::string> detail) {
  // Error texts may quote bytes from the feed; a payload that is not valid
  // UTF-8 cannot be sent at all.
  shell::json::Json payload = {
      {"status", status},
      {"detail",
       detail ? shell::json::Json(shell::json::replace_invalid_utf8(*detail)) : shell::json::Json(nullptr)}};
  shell::best_effort(app.emit("updater:status", payload));
}

void show_update_dialog(const shell::App& app, const std::string& box_title, const std::string& text) {
  if (app.on_main_thread()) {
    shell::best_effort(app.message_box(box_title, text));
    return;
  }
  shell::best_effort(app.run_on_main_thread(
      [app, box_title, text] { shell::best_effort(app.message_box(box_title, text)); }));
}

void check_for_updates(const shell::App& app, bool interactive) {
  const std::string running = app.version();

  auto slot = app.state<FactorySlot>();
  auto facility = slot && slot->factory ? slot->factory(app)
                                        : shell::Result<std::unique_ptr<UpdateFacility>>(
                                              shell::Error{"the update facility is not registered"});
  if (!facility) {
    // One valid text for the line, the box and the event.
    const std::string error = shell::json::replace_invalid_utf8(facility.error());
    shell::log_error(app, "[updater] unavailable:", error);
    if (interactive) {
      show_update_dialog(app, title(app, "Check for Updates"), "Could not check for updates.\n\n" + error);
    }
    emit_update_status(app, "error", error);
    return;
  }
  if (interactive) emit_update_status(app, "checking", std::nullopt);

  auto offered = (*facility)->check();
  if (!offered) {
    const std::string error = shell::json::replace_invalid_utf8(offered.error());
    shell::log_error(app, "[updater] check failed:", error);
    if (interactive) {
      show_update_dialog(app, title(app, "Check for Updates"), "Could not check for updates.\n\n" + error);
    }
    emit_update_status(app, "error", error);
    return;
  }
  if (!*offered) {
    if (interactive) {
      show_update_dialog(app, title(app, "Up to Date"),
                         "You're running the latest version (" + running + ").");
    }
    emit_update_status(app, "uptodate", running);
    return;
  }

  const OfferedUpdate& update = **offered;
  shell::log_line(
      app, "[updater] found " + running + " -> " + shell::printable(update.version) + ", downloading\u2026");
  if (interactive) {
    show_update_dialog(app, title(app, "Update Available"),
                       "Version " + update.version + " is available (you have " + running +
                           ").\n\nDownloading and installing\u2026");
  } else {
    emit_update_status(app, "available", update.version);
  }

  run_before_quit_hook(app, /*take=*/false);
  // The program begins to quit only when the installer takes over. Until
  // then, during a download that may take minutes, a closed window hides as
  // usual and a Quit chosen meanwhile stays chosen, so that a failed install
  // leaves the program as it was.
  bool quitting_set_here = false;
  auto installed = (*facility)->download_and_install(update, [&] {
    if (auto flag = quitting_flag(app)) quitting_set_here = !flag->value.exchange(true);
  });
  if (!installed) {
    if (quitting_set_here) set_quitting(app, false);
    const std::string error = shell::json::replace_invalid_utf8(installed.error());
    shell::log_error(app, "[updater] install failed:", error);
    if (interactive) {
      show_update_dialog(app, title(app, "Update Failed"), "Could not install the update.\n\n" + error);
    }
    emit_update_status(app, "error", error);
    return;
  }
  // An installer that hands control back: start the new version.
  app.restart();
}

void start_periodic_update_checks(const shell::App& app) {
  shell::best_effort(app.spawn("updater", [app] {
    for (;;) {
      check_for_updates(app, /*interactive=*/false);
      app.clock()->sleep_for(kUpdatePeriod);
    }
  }));
}

void spawn_interactive_update_check(const shell::App& app) {
  shell::best_effort(app.spawn("", [app] { check_for_updates(app, /*interactive=*/true); }));
}

}  // namespace tray
