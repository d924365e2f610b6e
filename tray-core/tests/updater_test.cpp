// The update check: periodic and interactive runs, what each tells the
// user, and an installed or failed update.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tray_app.hpp"

namespace tray {
namespace {

using namespace std::chrono_literals;
using Button = shell::TrayIconEvent::Button;
using State = shell::TrayIconEvent::ButtonState;

const std::string kRunning = R"({"detail":"2.0.6","status":"uptodate"})";
const std::string kChecking = R"({"detail":null,"status":"checking"})";

TEST(UpdateCheck, PeriodicRunsAreSilentAndRepeatEvery24Hours) {
  TrayApp app;
  EXPECT_EQ(app.statuses(), std::vector<std::string>{kRunning});
  app.desktop().run_for(24h);
  EXPECT_EQ(app.statuses(), (std::vector<std::string>{kRunning, kRunning}));
  EXPECT_TRUE(app.desktop().message_boxes().empty());
  EXPECT_EQ(app.desktop().spawned_threads().front(), "updater");
}

TEST(UpdateCheck, InteractiveRunsReportEachOutcomeWithABox) {
  struct Case {
    std::string name;
    std::function<void(FakeFeed&)> feed;
    std::vector<std::string> statuses;
    shell::headless::MessageBox box;  // the last one
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"up to date",
       [](FakeFeed&) {},
       {kChecking, kRunning},
       {"Veltro Tessera \u2014 Up to Date", "You're running the latest version (2.0.6)."},
       {}},
      {"check failed",
       [](FakeFeed& f) { f.check_error = "connection refused"; },
       {kChecking, R"({"detail":"connection refused","status":"error"})"},
       {"Veltro Tessera \u2014 Check for Updates", "Could not check for updates.\n\nconnection refused"},
       {"[updater] check failed: connection refused"}},
      {"unavailable",
       [](FakeFeed& f) { f.unavailable = "Updater does not have any endpoints set."; },
       {R"({"detail":"Updater does not have any endpoints set.","status":"error"})"},
       {"Veltro Tessera \u2014 Check for Updates",
        "Could not check for updates.\n\nUpdater does not have any endpoints set."},
       {"[updater] unavailable: Updater does not have any endpoints set."}},
      {"install failed",
       [](FakeFeed& f) {
         f.offered = "2.0.7";
         f.install_error = "The signature verification failed";
       },
       {kChecking, R"({"detail":"The signature verification failed","status":"error"})"},
       {"Veltro Tessera \u2014 Update Failed",
        "Could not install the update.\n\nThe signature verification failed"},
       {"[updater] found 2.0.6 -> 2.0.7, downloading\u2026",
        "[updater] install failed: The signature verification failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayApp app;
    {
      std::lock_guard lock(app.feed->mu);
      c.feed(*app.feed);
    }
    auto before_events = app.statuses().size();
    auto before_lines = app.desktop().stderr_lines().size();
    app.desktop().on_ui([&] { spawn_interactive_update_check(app.app()); });
    app.desktop().settle();
    auto statuses = app.statuses();
    EXPECT_EQ(std::vector<std::string>(statuses.begin() + before_events, statuses.end()), c.statuses);
    auto boxes = app.desktop().message_boxes();
    ASSERT_EQ(boxes.size(), c.lines.size() == 2 ? 2u : 1u);  // an offered update announces itself first
    EXPECT_EQ(boxes.back(), c.box);
    auto lines = app.desktop().stderr_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before_lines, lines.end()), c.lines);
    EXPECT_FALSE(quitting_flag(app.app())->value.load());
    EXPECT_FALSE(app.desktop().window("main")->request_close());  // still hides
  }
}

// The JSON reader's messages echo raw bytes of the feed; the error still
// reaches listeners, with U+FFFD for what is not UTF-8.
TEST(UpdateCheck, ErrorTextsThatAreNotUtf8AreStillReported) {
  const std::string raw = "syntax error; last read: '\xC3' \xFF\xFE end";
  const std::string shown = "syntax error; last read: '\uFFFD' \uFFFD\uFFFD end";
  const struct {
    const char* name;
    std::function<void(FakeFeed&)> feed;
    const char* box_title;
    std::string line;
  } cases[] = {
      {"unavailable", [&](FakeFeed& f) { f.unavailable = raw; }, "Veltro Tessera \u2014 Check for Updates",
       "[updater] unavailable: " + shown},
      {"check failed", [&](FakeFeed& f) { f.check_error = raw; }, "Veltro Tessera \u2014 Check for Updates",
       "[updater] check failed: " + shown},
      {"install failed",
       [&](FakeFeed& f) {
         f.offered = "2.0.7";
         f.install_error = raw;
       },
       "Veltro Tessera \u2014 Update Failed", "[updater] install failed: " + shown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayApp app;
    {
      std::lock_guard lock(app.feed->mu);
      c.feed(*app.feed);
    }
    app.desktop().on_ui([&] { spawn_interactive_update_check(app.app()); });
    app.desktop().settle();
    const auto statuses = app.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), R"({"detail":")" + shown + R"(","status":"error"})");
    const auto boxes = app.desktop().message_boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, c.box_title);
    EXPECT_TRUE(boxes.back().text.ends_with("\n\n" + shown)) << boxes.back().text;
    EXPECT_EQ(app.desktop().stderr_lines().back(), c.line);
  }
}

// A line break or a terminal's escape from the feed or its host neither
// forges a log line nor reaches the terminal as a control.
TEST(UpdateCheck, ControlCharactersFromOutsideAreEscapedInLogLines) {
  const std::string raw = "bad\n[updater] forged\x1b[2J\xc2\x9b\x7f end";
  const std::string logged = "bad\\x0a[updater] forged\\x1b[2J\\u009b\\x7f end";
  const struct {
    const char* name;
    std::function<void(FakeFeed&)> feed;
    std::vector<std::string> lines;
  } cases[] = {
      {"check failed", [&](FakeFeed& f) { f.check_error = raw; }, {"[updater] check failed: " + logged}},
      {"install failed",
       [&](FakeFeed& f) {
         f.offered = "2.0.7\r\x1b[31m";
         f.install_error = raw;
       },
       {"[updater] found 2.0.6 -> 2.0.7\\x0d\\x1b[31m, downloading\u2026",
        "[updater] install failed: " + logged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayApp app;
    {
      std::lock_guard lock(app.feed->mu);
      c.feed(*app.feed);
    }
    const auto before = app.desktop().stderr_lines().size();
    app.desktop().on_ui([&] { spawn_interactive_update_check(app.app()); });
    app.desktop().settle();
    const auto lines = app.desktop().stderr_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.lines);
  }
}

TEST(UpdateCheck, AnInstalledUpdateEndsTheProcessAfterTheHook) {
  std::atomic<int> hook_runs{0};
  TrayApp app({.hook = [&] { ++hook_runs; }});
  {
    std::lock_guard lock(app.feed->mu);
    app.feed->offered = "2.0.7";
  }
  app.desktop().on_ui([&] { spawn_interactive_update_check(app.app()); });
  EXPECT_EQ(app.desktop().wait_exit(), 0);
  EXPECT_EQ(app.desktop().ended_process(), 0);
  EXPECT_EQ(hook_runs.load(), 1);
  std::lock_guard lock(app.feed->mu);
  EXPECT_TRUE(app.feed->quitting_during_install);
  auto boxes = app.desktop().message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Veltro Tessera \u2014 Update Available");
  EXPECT_EQ(boxes[0].text,
            "Version 2.0.7 is available (you have 2.0.6).\n\nDownloading and installing\u2026");
  for (const auto& s : app.statuses()) EXPECT_EQ(s.find("available"), std::string::npos) << s;
}

// A download takes a while, and the program goes on meanwhile: when the
// install then fails, the window closed meanwhile comes back with Show, and a
// Quit chosen meanwhile still quits.
TEST(UpdateCheck, AFailedInstallLeavesTheProgramAsTheUserLeftIt) {
  TrayApp* self = nullptr;
  TrayApp app({.hook = [&] { self->app().clock()->sleep_for(3s); }});
  self = &app;
  {
    std::lock_guard lock(app.feed->mu);
    app.feed->offered = "2.0.7";
    app.feed->install_error = "Download request failed with status: 503 Service Unavailable";
    app.feed->download_time = 10s;
  }
  auto main = app.desktop().window("main");
  app.desktop().on_ui([&] { spawn_interactive_update_check(app.app()); });
  app.desktop().run_for(3s + 1s);  // the hook has saved; downloading
  EXPECT_FALSE(main->request_close());
  EXPECT_FALSE(main->state().destroyed);
  app.desktop().run_for(9s);  // failed
  ASSERT_EQ(app.statuses().back(),
            R"({"detail":"Download request failed with status: 503 Service Unavailable","status":"error"})");
  app.tray()->click(Button::left, State::up);
  app.desktop().run_for(50ms);  // Show looks for a missing window a few times
  EXPECT_TRUE(main->state().visible);
  EXPECT_FALSE(main->request_close());  // hides again

  // Quit chosen during the next download, whose install fails before the
  // Quit's save is over.
  app.desktop().on_ui([&] { spawn_interactive_update_check(app.app()); });
  app.desktop().run_for(3s + 9s);
  ASSERT_TRUE(app.tray()->choose("quit"));
  app.desktop().run_for(2s);  // failed; the Quit's save goes on for 1 s more
  ASSERT_EQ(app.statuses().back(),
            R"({"detail":"Download request failed with status: 503 Service Unavailable","status":"error"})");
  EXPECT_TRUE(quitting_flag(app.app())->value.load());
  EXPECT_TRUE(main->request_close());  // closes, as it does once quitting
  app.desktop().run_for(1s);
  EXPECT_EQ(app.desktop().wait_exit(), 0);
}

TEST(UpdateCheck, APeriodicRunThatFindsAnUpdateSaysAvailable) {
  shell::headless::Desktop* desktop = nullptr;
  TrayApp app;
  desktop = &app.desktop();
  {
    std::lock_guard lock(app.feed->mu);
    app.feed->offered = "2.0.7";
    app.feed->install_error = "Download request failed with status: 404 Not Found";
  }
  desktop->run_for(24h);
  auto statuses = app.statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1], R"({"detail":"2.0.7","status":"available"})");
  EXPECT_EQ(statuses[2],
            R"({"detail":"Download request failed with status: 404 Not Found","status":"error"})");
  EXPECT_TRUE(desktop->message_boxes().empty());
}

TEST(UpdateCheck, TwoQuickChecksAreTwoRuns) {
  TrayApp app;
  ASSERT_TRUE(app.tray()->choose("check-updates"));
  ASSERT_TRUE(app.tray()->choose("check-updates"));
  app.desktop().settle();
  EXPECT_EQ(app.desktop().message_boxes().size(), 2u);
  EXPECT_EQ(app.statuses().size(), 1u + 4u);
}

TEST(UpdateCheck, TitlesFallBackToThePackageNameWithoutTrayState) {
  TrayApp app({.with_state = false});
  app.desktop().on_ui([&] { spawn_interactive_update_check(app.app()); });
  app.desktop().settle();
  auto boxes = app.desktop().message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Package Name \u2014 Up to Date");
}

}  // namespace
}  // namespace tray
