#include "tray/state.hpp"

#include <system_error>
#include <utility>

#include "shell/file.hpp"

namespace tray {

namespace fs = std::filesystem;

namespace {

fs::path settings_directory(const shell::App& app) {
  if (auto dir = app.app_data_dir()) return std::move(dir).value();
  if (auto dir = app.current_dir()) return std::move(dir).value();
  return ".";
}

}  // namespace

shell::Result<void> init_tray_base(const shell::App& app, TrayBaseConfig config) {
  const fs::path dir = settings_directory(app);
  // A failure here shows up as the real error of the load or save below.
  // The data folder is the user's alone, that of an earlier version too;
  // the working directory it falls back to is left as it is.
  shell::best_effort(shell::create_private_folders(dir));
  if (app.app_data_dir()) shell::best_effort(shell::keep_private(dir));

  fs::path settings_path = dir / config.settings_file;
  auto loaded = load_settings(settings_path, config.default_settings);
  if (!loaded) return loaded.error_value();

  auto state = std::make_shared<TrayBaseState>();
  state->app_name = std::move(config.app_name);
  state->settings_path = std::move(settings_path);
  state->main_window_label = std::move(config.main_window_label);
  state->settings = std::make_shared<SettingsCell>();
  state->settings->value = std::move(loaded).value();
  state->extra_items = std::make_shared<ExtraItems>();
  state->extra_items->items = std::move(config.extra_items);
  state->before_quit = std::make_shared<HookSlot>();
  state->show_hide_item = config.show_hide_item;
  state->show_always_on_top_item = config.show_always_on_top_item;
  state->auto_show_main_window = config.auto_show_main_window;

  app.manage<TrayBaseState>(std::move(state));
  app.manage<QuittingFlag>(std::make_shared<QuittingFlag>());
  return shell::success();
}

std::shared_ptr<TrayBaseState> tray_state(const shell::App& app) {
  return app.state<TrayBaseState>();
}

std::shared_ptr<QuittingFlag> quitting_flag(const shell::App& app) {
  return app.state<QuittingFlag>();
}

}  // namespace tray
