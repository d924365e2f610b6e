// The tray menu as this program configures it, its items' effects, and the
// clicks on the icon that show the window.

#include <gtest/gtest.h>

#include "tray_app.hpp"

namespace tray {
namespace {

using Button = shell::TrayIconEvent::Button;
using State = shell::TrayIconEvent::ButtonState;

TEST(TrayMenu, ReadsAsThisProgramConfiguresIt) {
  TrayApp app;
  EXPECT_EQ(describe(app.tray()->menu_items()),
            (std::vector<std::string>{"show Show Veltro Tessera", "---",
                                      "[ ] start-minimised Start Minimised", "---", "extra:refresh Refresh",
                                      "extra:sign-out Sign Out", "---", "check-updates Check for Updates",
                                      "version Version 2.0.6 (disabled)", "quit Quit"}));
  EXPECT_EQ(app.tray()->tooltip(), "Veltro Tessera");
  EXPECT_EQ(app.tray()->icon().width, 32u);
}

TEST(TrayMenu, WithTheDefaults) {
  TrayApp app({.program_config = false});
  EXPECT_EQ(describe(app.tray()->menu_items()),
            (std::vector<std::string>{
                "show Show App", "hide Hide App", "---", "[ ] always-on-top Always on Top",
                "[ ] start-minimised Start Minimised", "---", "check-updates Check for Updates",
                "version Version 2.0.6 (disabled)", "quit Quit"}));
}

TEST(TrayMenu, CannotBeCreatedWithoutState) {
  shell::headless::Desktop desktop;
  std::optional<shell::Result<void>> created;
  desktop.start([&] {
    shell::AppContext context;
    context.identifier = kIdentifier;
    context.default_window_icon = shell::Icon{"png", 32, 32};
    shell::Builder builder(desktop.backend());
    builder.setup([&](shell::App& app) {
      created = create_tray(app);
      return shell::success();
    });
    auto built = builder.build(context);
    return built ? built->run({}) : 99;
  });
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->ok());
}

TEST(TrayMenu, StartMinimisedTogglesTheSettingAutostartAndTheCheckMark) {
  TrayApp app;
  ASSERT_TRUE(app.tray()->choose("start-minimised"));
  EXPECT_EQ(describe(app.tray()->menu_items())[2], "[x] start-minimised Start Minimised");
  EXPECT_NE(app.settings_file().find("\"startMinimised\": true"), std::string::npos);
  EXPECT_EQ(app.desktop().autostart_calls(), std::vector<std::string>{"enable"});
  auto changed = app.desktop().events("settings:changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, R"({"alwaysOnTop":false,"opacity":1.0,"startMinimised":true})");
  EXPECT_FALSE(app.desktop().window("main")->state().visible);

  ASSERT_TRUE(app.tray()->choose("start-minimised"));
  app.desktop().settle();
  EXPECT_EQ(describe(app.tray()->menu_items())[2], "[ ] start-minimised Start Minimised");
  EXPECT_EQ(app.desktop().autostart_calls(), (std::vector<std::string>{"enable", "disable"}));
  EXPECT_TRUE(app.desktop().window("main")->state().visible);
}

TEST(TrayMenu, AlwaysOnTopIsAppliedToTheWindow) {
  TrayApp app({.program_config = false});
  ASSERT_TRUE(app.tray()->choose("always-on-top"));
  app.desktop().settle();
  EXPECT_TRUE(app.desktop().window("main")->state().always_on_top);
  EXPECT_EQ(describe(app.tray()->menu_items())[3], "[x] always-on-top Always on Top");
}

TEST(TrayMenu, ExtraItemsEmitTheirOwnIdAndOtherIdsDoNothing) {
  TrayApp app;
  ASSERT_TRUE(app.tray()->choose("extra:refresh"));
  app.tray()->deliver_menu_id("extra:");
  app.tray()->deliver_menu_id("extra:extra:x");
  EXPECT_FALSE(app.tray()->choose("version"));
  app.tray()->deliver_menu_id("version");
  app.tray()->deliver_menu_id("no-such-item");
  auto actions = app.desktop().events("tray:action");
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].payload, "\"refresh\"");
  EXPECT_EQ(actions[1].payload, "\"\"");
  EXPECT_EQ(actions[2].payload, "\"x\"");
  EXPECT_EQ(app.desktop().events().size(), 3u + app.desktop().events("updater:status").size());
}

TEST(TrayMenu, CheckForUpdatesStartsACheckAndTellsListeners) {
  TrayApp app;
  ASSERT_TRUE(app.tray()->choose("check-updates"));
  app.desktop().settle();
  EXPECT_EQ(app.desktop().events("tray:check-updates").size(), 1u);
  EXPECT_EQ(app.desktop().events("tray:check-updates")[0].payload, "null");
  std::lock_guard lock(app.feed->mu);
  EXPECT_EQ(app.feed->checks, 2);  // the start-up check and this one
}

TEST(TrayIcon, OnlyAReleasedOrDoublePrimaryClickShowsTheWindow) {
  TrayApp app;
  auto visible = [&] {
    app.desktop().settle();
    return app.desktop().window("main")->state().visible;
  };
  app.tray()->click(Button::right, State::up);
  app.tray()->click(Button::left, State::down);
  app.tray()->double_click(Button::right);
  app.tray()->pointer(shell::TrayIconEvent::Kind::enter);
  EXPECT_FALSE(visible());
  app.tray()->click(Button::left, State::up);
  EXPECT_TRUE(visible());
  app.desktop().on_ui([&] { hide_main_window(app.app()); });
  app.tray()->double_click(Button::left);
  EXPECT_TRUE(visible());
}

}  // namespace
}  // namespace tray
