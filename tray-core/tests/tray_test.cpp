// The tray icon and menu, the quit sequence and the update check, on a
// headless app wired like the program.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "shell/headless/desktop.hpp"
#include "tray/quit.hpp"
#include "tray/state.hpp"
#include "tray/tray_menu.hpp"
#include "tray/updater.hpp"
#include "tray/window_state.hpp"

namespace tray {
namespace {

using namespace std::chrono_literals;
using shell::MenuItem;
using shell::headless::Desktop;
using Button = shell::TrayIconEvent::Button;
using State = shell::TrayIconEvent::ButtonState;

// Also names the folder below the data root that settings_file() reads from.
constexpr const char* kIdentifier = "com.example.tray";

// What the fake update facility answers, and what it saw.
struct FakeFeed {
  // Guards the members below: the test changes and reads them while the app's threads may be using
  // the facility.
  std::mutex mu;
  std::optional<std::string> unavailable;  // obtaining the facility fails
  std::optional<std::string> check_error;
  std::optional<std::string> offered;  // a newer version
  std::optional<std::string> install_error;
  // Passed on the app's clock, so a ten-second download costs the test no real time.
  std::chrono::nanoseconds download_time{0};
  int checks = 0;
  int installs = 0;
  // Sampled after the handover callback, so it tells whether quitting had begun by the time the
  // installer took over.
  bool quitting_during_install = false;
};

// Stands in for the real updater and answers from the shared feed. A check reports an error first,
// then "nothing newer", then the offer. An install waits out the download, then either fails or
// calls the handover and ends the process.
class FakeFacility final : public UpdateFacility {
 public:
  FakeFacility(shell::App app, std::shared_ptr<FakeFeed> feed)
      : app_(std::move(app)), feed_(std::move(feed)) {}
  shell::Result<std::optional<OfferedUpdate>> check() override {
    std::lock_guard lock(feed_->mu);
    // Counted before the outcome is chosen, so failing checks count as well.
    ++feed_->checks;
    if (feed_->check_error) return shell::Error{*feed_->check_error};
    if (!feed_->offered) return std::optional<OfferedUpdate>();
    return std::optional<OfferedUpdate>(OfferedUpdate{*feed_->offered, nullptr});
  }
  shell::Result<void> download_and_install(const OfferedUpdate&,
                                           const std::function<void()>& on_handover) override {
    // Copied out so that the lock is free during the sleep; a test has to be able to use the feed
    // while a download is going on.
    std::optional<std::string> error;
    std::chrono::nanoseconds download_time;
    {
      std::lock_guard lock(feed_->mu);
      ++feed_->installs;
      error = feed_->install_error;
      download_time = feed_->download_time;
    }
    app_.clock()->sleep_for(download_time);
    // A failure returns before the handover callback, as a download that breaks off would; the
    // callback runs only for an install that goes ahead.
    if (error) return shell::Error{*error};
    on_handover();
    {
      std::lock_guard lock(feed_->mu);
      feed_->quitting_during_install = quitting_flag(app_)->value.load();
    }
    app_.end_process(0);  // the installer takes over
    return shell::success();
  }

 private:
  shell::App app_;
  std::shared_ptr<FakeFeed> feed_;
};

struct Options {
  bool program_config = true;  // this program's menu; false: the defaults
  // When false, the state, window and tray are all left out, and only the update facility is set.
  bool with_state = true;
  std::function<void()> hook;  // before-quit hook
};

// Builds a complete headless app around one feed and offers short ways to look at it. The
// constructor returns only after the start-up work has settled, so a test begins from a quiet app
// whose first update check is already over.
class TrayApp {
 public:
  explicit TrayApp(Options o = {}) {
    feed = std::make_shared<FakeFeed>();
    desktop_.start([this, o, feed = feed] {
      shell::AppContext context;
      context.product_name = "Package Name";
      context.version = "2.0.6";
      context.identifier = kIdentifier;
      context.default_window_icon = shell::Icon{"png", 32, 32};
      shell::Builder builder(desktop_.backend());
      builder.plugin(shell::AutostartPlugin{});
      builder.plugin(shell::NotificationPlugin{});
      builder.setup([o, feed](shell::App& app) -> shell::Result<void> {
        // Set before the rest of the set-up, so that the check made at start-up already meets the
        // fake feed.
        set_update_facility_factory(
            app, [feed](const shell::App& a) -> shell::Result<std::unique_ptr<UpdateFacility>> {
              std::lock_guard lock(feed->mu);
              // Looked up at each call, so a test can make the facility unavailable after the app
              // has started.
              if (feed->unavailable) return shell::Error{*feed->unavailable};
              return std::unique_ptr<UpdateFacility>(std::make_unique<FakeFacility>(a, feed));
            });
        if (!o.with_state) return shell::success();
        TrayBaseConfig config;
        if (o.program_config) {
          config.app_name = "Veltro Tessera";
          config.extra_items = {{"refresh", "Refresh"}, {"sign-out", "Sign Out"}};
          config.show_hide_item = false;
          config.show_always_on_top_item = false;
        }
        // Has to come before the tray, which cannot be created without the state.
        if (auto r = init_tray_base(app, config); !r) return r;
        shell::WindowDesc main;
        main.label = "main";
        // Starts hidden, so that a window found visible later was shown by the action under test.
        main.visible = false;
        if (auto w = app.create_window(main); !w) return w.error_value();
        if (o.hook) set_before_quit_hook(app, o.hook);
        return create_tray(app);
      });
      // This is what turns a close request into hiding. The page-load hook is not connected, so no
      // page load brings the window up by itself.
      builder.on_window_event(handle_main_window_event);
      auto built = builder.build(context);
      return built ? built->run({}) : 99;
    });
    // Lets the start-up check finish. One "uptodate" status is therefore already recorded when a
    // test begins, and the counts further down allow for it.
    desktop_.settle();
  }

  Desktop& desktop() { return desktop_; }
  shell::App app() { return desktop_.app(); }
  std::shared_ptr<shell::headless::SimTray> tray() { return desktop_.tray(kTrayIconId); }
  std::string settings_file() {
    std::ifstream in(desktop_.data_root() / kIdentifier / "settings.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Returns the payloads as JSON text in the order they were sent, the start-up one included.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : desktop_.events("updater:status")) out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<FakeFeed> feed;

 private:
  Desktop desktop_;
};

// Turns each entry into one line, such as "[x] start-minimised Start Minimised" for a ticked item.
// The disabled mark is added to plain items only, so a disabled check item would not stand out.
std::vector<std::string> describe(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    switch (i.kind) {
      case MenuItem::Kind::separator:
        out.push_back("---");
        break;
      case MenuItem::Kind::check:
        out.push_back("[" + std::string(i.checked ? "x" : " ") + "] " + i.id + " " + i.text);
        break;
      case MenuItem::Kind::item:
        out.push_back(i.id + " " + i.text + (i.enabled ? "" : " (disabled)"));
        break;
    }
  }
  return out;
}

// The names come from the configured app name, not from the package name. Extra items carry an
// "extra:" prefix in their ids, which keeps them apart from the built-in ones. Start Minimised is
// at index 2 here, a position later tests rely on.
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

// Without extra items, their separator goes too. Both optional items appear, which moves Always on
// Top to index 3.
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
  // Left empty until the hook has run, so a hook that never ran is told apart from a tray that
  // could not be created.
  std::optional<shell::Result<void>> created;
  desktop.start([&] {
    shell::AppContext context;
    context.identifier = kIdentifier;
    context.default_window_icon = shell::Icon{"png", 32, 32};
    shell::Builder builder(desktop.backend());
    builder.setup([&](shell::App& app) {
      created = create_tray(app);
      // Succeeds regardless, so that the failure of create_tray is looked at by itself and does
      // not stop the app from starting.
      return shell::success();
    });
    auto built = builder.build(context);
    return built ? built->run({}) : 99;
  });
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->ok());
}

// One choice has to change five things together: the tick, the file, the autostart entry, the
// event and, when switched off, the window. Switching it on leaves the hidden window alone;
// switching it off brings the window up.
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
  // The window is shown through a request to the UI thread, so that has to run before the state is
  // read.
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

// The prefix is taken off as often as it occurs: "extra:extra:x" arrives as "x", and a bare
// "extra:" as the empty string.
TEST(TrayMenu, ExtraItemsEmitTheirOwnIdAndOtherIdsDoNothing) {
  TrayApp app;
  ASSERT_TRUE(app.tray()->choose("extra:refresh"));
  app.tray()->deliver_menu_id("extra:");
  app.tray()->deliver_menu_id("extra:extra:x");
  EXPECT_FALSE(app.tray()->choose("version"));
  // Delivers the id directly, past the disabled state that made the choice above fail, so the
  // handler itself has to ignore it.
  app.tray()->deliver_menu_id("version");
  app.tray()->deliver_menu_id("no-such-item");
  auto actions = app.desktop().events("tray:action");
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].payload, "\"refresh\"");
  EXPECT_EQ(actions[1].payload, "\"\"");
  EXPECT_EQ(actions[2].payload, "\"x\"");
  // Counts events of all names: beyond the three actions and the updater's own statuses, the
  // ignored ids must have sent nothing.
  EXPECT_EQ(app.desktop().events().size(), 3u + app.desktop().events("updater:status").size());
}

// The choice does two separate things: it runs a check and sends an event that carries null.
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
  // Settles first, so that a show request still waiting in the queue is not mistaken for no
  // request.
  auto visible = [&] {
    app.desktop().settle();
    return app.desktop().window("main")->state().visible;
  };
  app.tray()->click(Button::right, State::up);
  app.tray()->click(Button::left, State::down);
  app.tray()->double_click(Button::right);
  app.tray()->pointer(shell::TrayIconEvent::Kind::enter);
  // One look covers the four events above, since a single one that showed the window would leave
  // it visible.
  EXPECT_FALSE(visible());
  app.tray()->click(Button::left, State::up);
  EXPECT_TRUE(visible());
  // Hidden on the UI thread because the native window is only touched there. The window has to be
  // out of sight again for the double click to prove anything.
  app.desktop().on_ui([&] { hide_main_window(app.app()); });
  app.tray()->double_click(Button::left);
  EXPECT_TRUE(visible());
}

TEST(Quit, WaitsForTheHookThenRemovesWindowAndIconAndExitsWithZero) {
  std::atomic<int> runs{0};
  // The hook needs the app's clock but is passed in while the app is still being constructed. The
  // pointer is filled in right afterwards, well before a quit can run the hook.
  TrayApp* self = nullptr;
  TrayApp app({.hook = [&] {
    ++runs;
    self->app().clock()->sleep_for(1s);
  }});
  self = &app;
  ASSERT_TRUE(app.tray()->choose("quit"));
  // One millisecond short of the hook's one second, so the window must still be there; the next
  // millisecond completes the exit.
  app.desktop().run_for(999ms);
  EXPECT_FALSE(app.desktop().window("main")->state().destroyed);
  app.desktop().run_for(1ms);
  EXPECT_EQ(app.desktop().wait_exit(), 0);
  EXPECT_TRUE(app.desktop().window("main")->state().destroyed);
  EXPECT_FALSE(app.tray()->visible());
  EXPECT_EQ(runs.load(), 1);
}

TEST(Quit, ChosenTwiceRunsTheHookOnce) {
  std::atomic<int> runs{0};
  TrayApp* self = nullptr;
  TrayApp app({.hook = [&] {
    ++runs;
    self->app().clock()->sleep_for(1s);
  }});
  self = &app;
  ASSERT_TRUE(app.tray()->choose("quit"));
  // Both quits fall at the same simulated moment. The exit still comes after one second, not two,
  // because the save is shared and not repeated.
  ASSERT_TRUE(app.tray()->choose("quit"));  // finds the slot empty and waits for the first save
  app.desktop().run_for(1s);
  EXPECT_EQ(app.desktop().wait_exit(), 0);
  EXPECT_EQ(runs.load(), 1);
}

// A second Quit waits for the first one's save, within the first one's bound.
TEST(Quit, ASecondQuitWaitsForTheSaveTheFirstStarted) {
  using namespace std::chrono;
  // In the first case the save ends at 1 s and both quits go with it. In the second the save
  // outlasts the five-second bound, and the exit comes at 5 s, counted from the first quit, not at
  // 7 s, counted from the one made at 2 s.
  const struct {
    const char* name;
    nanoseconds hook;         // how long the save takes
    nanoseconds second_quit;  // after the first
    nanoseconds exit;         // after the first
  } cases[] = {
      {"the save ends first", 1s, 0s, 1s},
      {"the first quit's bound ends first", 1000h, 2s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    TrayApp* self = nullptr;
    TrayApp app({.hook = [&] {
      ++runs;
      self->app().clock()->sleep_for(c.hook);
    }});
    self = &app;
    ASSERT_TRUE(app.tray()->choose("quit"));
    app.desktop().run_for(c.second_quit);
    ASSERT_TRUE(app.tray()->choose("quit"));
    // Stops one millisecond before the expected exit: 5 s - 2 s - 1 ms = 2999 ms in the second
    // case. The single millisecond after that pins the moment exactly.
    app.desktop().run_for(c.exit - c.second_quit - 1ms);
    EXPECT_TRUE(app.desktop().running());
    EXPECT_FALSE(app.desktop().window("main")->state().destroyed);
    app.desktop().run_for(1ms);
    EXPECT_EQ(app.desktop().wait_exit(), 0);
    EXPECT_EQ(runs.load(), 1);
  }
}

// The hook sleeps far beyond the bound, so 4999 ms finds the app running and 5000 ms finds it
// gone.
TEST(Quit, AHookThatNeverReturnsHoldsTheExitFiveSeconds) {
  TrayApp* self = nullptr;
  TrayApp app({.hook = [&] { self->app().clock()->sleep_for(1000h); }});
  self = &app;
  ASSERT_TRUE(app.tray()->choose("quit"));
  app.desktop().run_for(4999ms);
  EXPECT_TRUE(app.desktop().running());
  app.desktop().run_for(1ms);
  EXPECT_EQ(app.desktop().wait_exit(), 0);
}

// No time is advanced, so the exit cannot be waiting for the five-second bound. The empty failure
// list shows that the exception did not escape from its thread.
TEST(Quit, AFailingHookLetsTheExitGoAtOnce) {
  TrayApp app({.hook = [] { throw std::runtime_error("disk on fire"); }});
  ASSERT_TRUE(app.tray()->choose("quit"));
  app.desktop().settle();
  EXPECT_EQ(app.desktop().wait_exit(), 0);
  EXPECT_EQ(app.desktop().thread_failures(), std::vector<std::string>{});
}

TEST(Quit, OnceQuittingTheCloseButtonClosesTheWindow) {
  TrayApp* self = nullptr;
  TrayApp app({.hook = [&] { self->app().clock()->sleep_for(1s); }});
  self = &app;
  EXPECT_FALSE(app.desktop().window("main")->request_close());  // hidden instead
  ASSERT_TRUE(app.tray()->choose("quit"));
  // The hook still has a second to go, so the quitting flag must be set as soon as Quit is chosen,
  // not when the save ends.
  EXPECT_TRUE(app.desktop().window("main")->request_close());
  app.desktop().run_for(1s);
  EXPECT_EQ(app.desktop().wait_exit(), 0);
}

TEST(Quit, WithoutAQuitThreadTheExitStillHappens) {
  TrayApp app({.hook = [] {}});
  // Makes the next attempt to start a thread fail; the exit then has to happen without one.
  app.desktop().fail_spawns(1);
  ASSERT_TRUE(app.tray()->choose("quit"));
  EXPECT_EQ(app.desktop().wait_exit(), 0);
}

// The update check.

const std::string kRunning = R"({"detail":"2.0.6","status":"uptodate"})";
// Payloads are compared as text, with their members in alphabetical order.
const std::string kChecking = R"({"detail":null,"status":"checking"})";

// A periodic run sends only its result, with no "checking" status before it and no message box.
// Moving the clock on by 24 hours must bring exactly one more run.
TEST(UpdateCheck, PeriodicRunsAreSilentAndRepeatEvery24Hours) {
  TrayApp app;
  EXPECT_EQ(app.statuses(), std::vector<std::string>{kRunning});
  app.desktop().run_for(24h);
  EXPECT_EQ(app.statuses(), (std::vector<std::string>{kRunning, kRunning}));
  EXPECT_TRUE(app.desktop().message_boxes().empty());
  EXPECT_EQ(app.desktop().spawned_threads().front(), "updater");
}

// An interactive run sends "checking" and then the outcome. The unavailable case has no
// "checking", since the facility could not even be obtained.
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
      // Changed only now, after the start-up check has finished, so it affects just the run
      // started below.
      c.feed(*app.feed);
    }
    // The counts taken here cut off what the start-up check has already recorded, leaving only
    // this run's entries to compare.
    auto before_events = app.statuses().size();
    auto before_lines = app.desktop().stderr_lines().size();
    app.desktop().on_ui([&] { spawn_interactive_update_check(app.app()); });
    app.desktop().settle();
    auto statuses = app.statuses();
    EXPECT_EQ(std::vector<std::string>(statuses.begin() + before_events, statuses.end()), c.statuses);
    auto boxes = app.desktop().message_boxes();
    // Two expected log lines mark the install case, the only one in the table that logs "found"
    // before its failure.
    ASSERT_EQ(boxes.size(), c.lines.size() == 2 ? 2u : 1u);  // an offered update announces itself first
    EXPECT_EQ(boxes.back(), c.box);
    auto lines = app.desktop().stderr_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before_lines, lines.end()), c.lines);
    // A failed install must leave the app in normal use, so quitting may not stay set; with it
    // set, the close below would go through instead of hiding.
    EXPECT_FALSE(quitting_flag(app.app())->value.load());
    EXPECT_FALSE(app.desktop().window("main")->request_close());  // still hides
  }
}

// The JSON reader's messages echo raw bytes of the feed; the error still
// reaches listeners, with U+FFFD for what is not UTF-8.
TEST(UpdateCheck, ErrorTextsThatAreNotUtf8AreStillReported) {
  // 0xC3 opens a two-byte sequence, but a quote follows it, so it is replaced alone. 0xFF and 0xFE
  // never occur in UTF-8 and are replaced one by one, which makes three replacement characters in
  // all.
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
    // Compares just the end, since the sentence before the blank line differs between a failed
    // check and a failed install.
    EXPECT_TRUE(boxes.back().text.ends_with("\n\n" + shown)) << boxes.back().text;
    EXPECT_EQ(app.desktop().stderr_lines().back(), c.line);
  }
}

// A line break or a terminal's escape from the feed or its host neither
// forges a log line nor reaches the terminal as a control.
TEST(UpdateCheck, ControlCharactersFromOutsideAreEscapedInLogLines) {
  // Mixes a line feed, an escape character, DEL and U+009B, a control character that takes two
  // bytes in UTF-8. Each comes out as visible text, so the whole message stays on one log line;
  // the harmless "[2J" after the escape is kept.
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
         // The version text comes from the feed as well, so the "found" line needs the same
         // treatment as the error messages.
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

// Follows a successful install to its end: the hook runs once, the quitting flag is set by the
// time of the handover, and the process ends with code 0.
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
  // In an interactive run the box announces the update, so no "available" status is sent.
  for (const auto& s : app.statuses()) EXPECT_EQ(s.find("available"), std::string::npos) << s;
}

// A download takes a while, and the program goes on meanwhile: when the
// install then fails, the window closed meanwhile comes back with Show, and a
// Quit chosen meanwhile still quits.
TEST(UpdateCheck, AFailedInstallLeavesTheProgramAsTheUserLeftIt) {
  // The hook takes 3 s and the download 10 s, so an install fails 13 s after its check starts. The
  // steps below are placed around that moment: at 4 s the download is under way, and 9 s later it
  // has just failed.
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
  // Twelve seconds into the second run, one second before it fails. The quit chosen here starts a
  // save of 3 s, so two seconds later the failure is past while the save still has one second
  // left.
  app.desktop().run_for(3s + 9s);
  ASSERT_TRUE(app.tray()->choose("quit"));
  app.desktop().run_for(2s);  // failed; the Quit's save goes on for 1 s more
  ASSERT_EQ(app.statuses().back(),
            R"({"detail":"Download request failed with status: 503 Service Unavailable","status":"error"})");
  // The failed install must not clear a flag that the Quit still needs; if it did, the close below
  // would only hide the window.
  EXPECT_TRUE(quitting_flag(app.app())->value.load());
  EXPECT_TRUE(main->request_close());  // closes, as it does once quitting
  app.desktop().run_for(1s);
  EXPECT_EQ(app.desktop().wait_exit(), 0);
}

// Without a box to announce it, the find goes out as an "available" status with the new version,
// followed by the error. The first of the three statuses belongs to the start-up check.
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
  // One status from the start-up check, then "checking" and "uptodate" for each of the two runs,
  // so neither request was merged with the other or dropped.
  EXPECT_EQ(app.statuses().size(), 1u + 4u);
}

// An interactive check has to work with no tray state registered, and then takes the title from
// the app's product name.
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
