#include "ostrum/service_app.hpp"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>

#include "ostrum/main_window.hpp"
#include "ostrum/page_hooks.hpp"
#include "ostrum/service_host.hpp"
#include "ostrum/session/capture.hpp"
#include "ostrum/session/restore.hpp"
#include "shell/file.hpp"
#include "shell/timeline.hpp"
#include "shell/update/updater.hpp"
#include "tray/plugin.hpp"
#include "tray/quit.hpp"
#include "tray/settings.hpp"
#include "tray/state.hpp"
#include "tray/tray_menu.hpp"
#include "tray/update_facility.hpp"
#include "tray/updater.hpp"
#include "tray/window_state.hpp"

namespace ostrum {

namespace fs = std::filesystem;

namespace {

tray::TrayBaseConfig tray_config(const ServiceAppConfig& config) {
  tray::TrayBaseConfig tc;
  tc.app_name = config.product_name;
  tc.default_settings = {{"opacity", 1.0}};
  tc.extra_items = {{"refresh", "Refresh"}, {"sign-out", "Sign Out"}};
  tc.show_hide_item = false;
  tc.show_always_on_top_item = false;
  return tc;
}

// The web engine's data folder: "webview" in the app data directory, else
// under the current directory.
fs::path webview_data_folder(const shell::App& app) {
  auto dir = app.app_data_dir();
  fs::path folder = dir ? *dir / "webview" : fs::path("webview");
  if (folder.is_relative()) {
    if (auto cwd = app.current_dir()) folder = *cwd / folder;
  }
  shell::best_effort(shell::create_private_folders(folder));  // the engine reports a folder it cannot use
  return folder;
}

// Every start ends with "opacity" 1.0 in settings.json.
void reset_stored_opacity(const shell::App& app) {
  auto state = tray::tray_state(app);
  if (!state) return;
  std::lock_guard lock(state->settings->mutex);
  auto& settings = state->settings->value;
  if (std::abs(settings.opacity - 1.0) > std::numeric_limits<double>::epsilon()) {
    settings.opacity = 1.0;
    shell::best_effort(tray::save_settings(state->settings_path, settings));
  }
}

}  // namespace

int run_service_app(ServiceAppConfig config, shell::AppContext context,
                    std::shared_ptr<shell::Backend> backend) {
  // The update facility refuses a configuration it must not use, and the
  // program does not start with it.
  if (auto valid = shell::update::validate_config(context.updater); !valid) {
    std::cerr << "error while building the application: updater: " << valid.error() << '\n';
    return 101;
  }
  shell::Builder builder(std::move(backend));
  tray::add_tray_base(builder);
  builder.plugin(shell::NotificationPlugin{});
  builder.setup([config](shell::App& app) { return setup_service_app(config, app); });
  builder.on_window_event(&tray::handle_main_window_event);
  auto built = builder.build(std::move(context));
  if (!built) {
    std::cerr << "error while building the application: " << built.error() << '\n';
    return 101;
  }
  return built->run(&handle_run_event);
}

shell::Result<void> setup_service_app(const ServiceAppConfig& config, shell::App& app) {
  // 1-2. Settings and tray-core's state.
  if (auto r = tray::init_tray_base(app, tray_config(config)); !r) return r;
  shell::timeline_mark("configuration read");

  // 3. The start URL, shared by every later step and hook.
  auto app_url = std::make_shared<AppUrlState>(choose_start_url(app, config.service_url));

  // 4. Where the web engine keeps its data.
  const fs::path webview_folder = webview_data_folder(app);

  // 5. The main window, hidden on the packaged page.
  if (auto r = build_main_window(app, config.product_name, webview_folder, app_url); !r) return r;
  shell::timeline_mark("window made");

  // 6. The tray icon, which also starts the periodic update check.
  tray::set_update_facility_factory(app, tray::release_feed_facility());
  if (auto r = tray::create_tray(app, config.product_name); !r) return r;

  // 7. Stored window options and the first show.
  tray::apply_startup_window_state(app);
  shell::timeline_mark("window shown");

  // 8. Every start ends fully opaque.
  reset_stored_opacity(app);
  tray::apply_opacity(app, 1.0);

  // 9. Frameless again, after the window state.
  apply_window_frame(app);

  // 10. Quit saves the cookies first.
  tray::set_before_quit_hook(app, [app] { persist_before_quit(app); });

  // 11. Stored cookies into the web view, then the first navigation to the service.
  auto main_window = app.get_window(kMainWindowLabel);
  if (!main_window) return shell::Error{"the main window is gone"};
  if (auto r = start_restore_worker(app, main_window, app_url->get()); !r) {
    return shell::with_prefix("restore worker:", r.error_value());
  }

  // 12. The tray's Refresh and Sign Out.
  listen_tray_actions(app, app_url);

  return shell::success();
}

void handle_run_event(shell::App& app, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::exit_requested) return;
  persist_on_exit_request(app, event);
}

}  // namespace ostrum
