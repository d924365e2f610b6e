#pragma once

// tray-core's configuration and the state it registers with the app.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/clock.hpp"
#include "shell/result.hpp"
#include "tray/settings.hpp"

namespace tray {

struct ExtraTrayItem {
  std::string id;  // without the "extra:" prefix
  std::string label;
};

struct TrayBaseConfig {
  std::string app_name = "App";
  std::string settings_file = "settings.json";
  std::vector<ExtraTrayItem> extra_items;
  std::string main_window_label = "main";
  DefaultSettings default_settings;
  bool show_hide_item = true;
  bool show_always_on_top_item = true;
  bool auto_show_main_window = true;
};

// The settings lock and the record it guards. Holders keep it only for short
// work; saves happen while it is held so that writers never interleave.
struct SettingsCell {
  std::mutex mutex;
  PersistedSettings value;
};

struct ExtraItems {
  std::mutex mutex;
  std::vector<ExtraTrayItem> items;
};

using BeforeQuitHook = std::function<void()>;

// One run of the hook and the moment its waiters stop waiting.
struct HookRun {
  std::atomic<bool> over{false};
  shell::TimePoint deadline;
};

struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<BeforeQuitHook> hook;  // empty: none registered
  // The run that a Quit took the hook for: a later Quit waits for it too.
  std::shared_ptr<HookRun> quit_run;
};

struct TrayBaseState {
  std::string app_name;
  std::filesystem::path settings_path;
  std::string main_window_label;
  std::shared_ptr<SettingsCell> settings;
  std::shared_ptr<ExtraItems> extra_items;
  std::shared_ptr<HookSlot> before_quit;
  bool show_hide_item = true;
  bool show_always_on_top_item = true;
  bool auto_show_main_window = true;
};

// Set once the application has begun to quit.
struct QuittingFlag {
  std::atomic<bool> value{false};
};

// Loads settings.json (see load_settings) from the app's data directory (else
// the current directory, else ".") and registers TrayBaseState and the
// quitting flag. On error nothing is registered.
shell::Result<void> init_tray_base(const shell::App& app, TrayBaseConfig config);

// Null when init_tray_base has not run.
std::shared_ptr<TrayBaseState> tray_state(const shell::App& app);
std::shared_ptr<QuittingFlag> quitting_flag(const shell::App& app);

}  // namespace tray
