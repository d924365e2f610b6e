/*
 * Starts a headless app, runs the tray initialisation in its setup hook and checks what was
 * registered. A settings file, or a directory in its place, is put under the data root before the
 * start. The results are carried out of the hook as shared pointers and examined after the app has
 * exited.
 */
#include "tray/state.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "os_text.hpp"
#include "shell/headless/desktop.hpp"

namespace tray {
namespace {

namespace fs = std::filesystem;

// Also the name of the folder under the data root where the settings file is expected.
constexpr const char* kIdentifier = "com.example.traytest";

// The shared pointers keep the registered objects alive once the app is gone; both stay null if
// initialisation registered nothing.
struct InitOutcome {
  shell::Result<void> result;
  std::shared_ptr<TrayBaseState> state;
  std::shared_ptr<QuittingFlag> quitting;
};

// Runs init_tray_base in the app's setup hook and reads what it registered
// there, before the app (and its state) goes away.
InitOutcome run_init(shell::headless::Desktop& desktop, TrayBaseConfig config) {
  InitOutcome outcome;
  shell::AppContext context;
  context.product_name = "Tray Test";
  context.identifier = kIdentifier;
  desktop.start([&] {
    auto built = shell::Builder(desktop.backend())
                     .setup([&](shell::App& app) {
                       // The hook reports success whatever this returns, so the app still starts
                       // and exits normally and a failure shows only in the outcome.
                       outcome.result = init_tray_base(app, config);
                       outcome.state = tray_state(app);
                       outcome.quitting = quitting_flag(app);
                       return shell::success();
                     })
                     .build(context);
    // A failed build yields 99, which the exit code check below then reports.
    return built ? built->run({}) : 99;
  });
  desktop.app().exit(0);
  // Waiting here ends the app's run before the outcome is handed back and the locals captured by
  // reference go away.
  EXPECT_EQ(desktop.wait_exit(), 0);
  return outcome;
}

// The identifier's folder does not exist before the app has run, so it is created here.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's opacity of 0.5 must win over the configured default of 1.0, while the other
// configured values reach the state unchanged.
TEST(InitTrayBase, RegistersStateFromConfigAndFile) {
  shell::headless::Desktop desktop;
  const fs::path path = desktop.data_root() / kIdentifier / "prefs.json";
  write(path, R"({"opacity": 0.5, "alwaysOnTop": true, "ostrumHost": "h"})");

  TrayBaseConfig config;
  config.app_name = "Veltro Tessera";
  config.settings_file = "prefs.json";
  config.extra_items = {{"refresh", "Refresh"}, {"sign-out", "Sign Out"}};
  config.main_window_label = "primary";
  config.default_settings = {{"opacity", 1.0}};
  config.show_hide_item = false;
  config.show_always_on_top_item = false;
  config.auto_show_main_window = false;
  auto outcome = run_init(desktop, config);

  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  ASSERT_NE(outcome.state, nullptr);
  const TrayBaseState& state = *outcome.state;
  EXPECT_EQ(state.app_name, "Veltro Tessera");
  EXPECT_EQ(state.settings_path, path);
  EXPECT_EQ(state.main_window_label, "primary");
  EXPECT_FALSE(state.show_hide_item);
  EXPECT_FALSE(state.show_always_on_top_item);
  EXPECT_FALSE(state.auto_show_main_window);

  ASSERT_NE(state.settings, nullptr);
  // Read without the mutex, as the app has already ended.
  EXPECT_EQ(state.settings->value.opacity, 0.5);
  EXPECT_TRUE(state.settings->value.always_on_top);
  EXPECT_EQ(state.settings->value.extra.at("ostrumHost"), "h");

  ASSERT_NE(state.extra_items, nullptr);
  ASSERT_EQ(state.extra_items->items.size(), 2u);
  EXPECT_EQ(state.extra_items->items[1].id, "sign-out");
  EXPECT_EQ(state.extra_items->items[1].label, "Sign Out");

  // The holder is registered even when no hook has been set.
  ASSERT_NE(state.before_quit, nullptr);
  EXPECT_EQ(state.before_quit->hook, nullptr);

  ASSERT_NE(outcome.quitting, nullptr);
  EXPECT_FALSE(outcome.quitting->value.load());
}

// With no data directory, the default file name is used directly in the current directory, without
// an identifier folder.
TEST(InitTrayBase, FallsBackToCurrentDirectoryWithoutDataDirectory) {
  shell::headless::Options options;
  options.data_dir_fails = true;
  shell::headless::Desktop desktop(options);
  TrayBaseConfig config;
  config.default_settings = {{"opacity", 1.0}};
  auto outcome = run_init(desktop, config);

  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  ASSERT_NE(outcome.state, nullptr);
  const fs::path path = desktop.current_dir() / "settings.json";
  EXPECT_EQ(outcome.state->settings_path, path);
  EXPECT_EQ(read(path), "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}");
  EXPECT_FALSE(fs::exists(desktop.data_root() / kIdentifier));
}

// The settings are loaded before anything is registered, so a failed load leaves neither the state
// nor the quitting flag behind.
TEST(InitTrayBase, UnreadableSettingsFileFailsAndRegistersNothing) {
  shell::headless::Desktop desktop;
  // A directory where the file should be cannot be read, even by root.
  const fs::path path = desktop.data_root() / kIdentifier / "settings.json";
  fs::create_directories(path);
  auto outcome = run_init(desktop, TrayBaseConfig{});

  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error(), shell::testing::folder_read_text());
  EXPECT_EQ(outcome.state, nullptr);
  EXPECT_EQ(outcome.quitting, nullptr);
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace tray
