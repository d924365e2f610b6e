// The behaviour of the headless desktop that the program's own tests rely on.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "shell/log.hpp"
#include "test_app.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using testing::Record;
using testing::start_app;
using testing::window_desc;
using Lines = std::vector<std::string>;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  // The space goes in front of a part once there is text before it, so {"a", "b"} gives "a b" with
  // nothing trailing. Empty parts at the start add no space.
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// There is no default case, so a compiler that checks switches over enums can point out a new
// kind. The "?" is left for a value outside the enum.
const char* kind_name(RunEvent::Kind kind) {
  switch (kind) {
    case RunEvent::Kind::ready:
      return "ready";
    case RunEvent::Kind::exit_requested:
      return "exit requested";
    case RunEvent::Kind::exit:
      return "exit";
  }
  return "?";
}

// ------------------------------------------------------------ worker-only calls

struct WorkerOnlyCase {
  const char* name;
  // The qualified name that must begin the abort message; the test appends the rest and matches
  // the whole against the child's standard error.
  const char* what;
  std::function<void(WebView&)> call;
};

class HeadlessDeathTest : public ::testing::TestWithParam<WorkerOnlyCase> {};

// The forbidden call is made from the setup hook, which runs on the UI thread, so the process has
// to die before start_app returns.
TEST_P(HeadlessDeathTest, WorkerOnlyCallOnTheUiThreadAborts) {
  // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
  // bare fork, which matters because the code under test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto& c = GetParam();
  EXPECT_DEATH(
      {
        headless::Desktop desktop;
        start_app(desktop, {.setup = [&c](App& app) -> Result<void> {
                    auto window = app.create_window(window_desc("main", "https://h.example/"));
                    // A window that can't be created makes setup fail without the expected
                    // message, so the test fails instead of passing for another reason.
                    if (!window) return window.error_value();
                    c.call(*(*window)->webview());
                    return success();
                  }});
      },
      std::string(c.what) + " must not be called on the UI thread");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessDeathTest,
    ::testing::Values(WorkerOnlyCase{"Cookies", "WebView::cookies", [](WebView& v) { (void)v.cookies(); }},
                      WorkerOnlyCase{"DeleteCookie", "WebView::delete_cookie",
                                     [](WebView& v) {
                                       (void)v.delete_cookie(Cookie{"sid", "1"});
                                     }},
                      WorkerOnlyCase{"ClearBrowsingData", "WebView::clear_all_browsing_data",
                                     [](WebView& v) { (void)v.clear_all_browsing_data(); }}),
    testing::CaseName{});

// ------------------------------------------------------------ ending the process

struct EndCase {
  const char* name;
  // Where the end is called from. With refused_exit it is a worker calling plain exit while posts
  // are refused; the others call end_process.
  enum class From { worker, setup, ui_job, ready_hook, refused_exit } from;
  Lines run_events;  // what the run-event hook saw
};

class HeadlessEndProcess : public ::testing::TestWithParam<EndCase> {};

// Each case ends the app with code 5 from a different place. The proof that nothing ran on is an
// empty record: the line after the ending call would have added to it.
TEST_P(HeadlessEndProcess, EndsTheAppWithTheCodeAndRunsNothingAfter) {
  using From = EndCase::From;
  const auto& c = GetParam();
  headless::Desktop desktop;
  auto record = std::make_shared<Record>();
  auto events = std::make_shared<Record>();
  const From from = c.from;
  // Holds the record through a shared pointer and the place by value, so copies of it can go to
  // workers and UI jobs.
  auto end = [record, from](const App& app) {
    if (from == From::refused_exit) {
      app.exit(5);
    } else {
      app.end_process(5);
    }
    // Reached only if the call above returns, which would make the check for an empty record fail.
    record->add("ran on after ending the process");
  };
  // Set before the app starts, so the worker's exit is sure to find posts refused. The case still
  // expects "ready", so that event has to arrive in spite of the refusal.
  if (from == From::refused_exit) desktop.fail_posts(true);
  start_app(desktop, {.setup = [from, end](App& app) -> Result<void> {
                        switch (from) {
                          case From::setup:
                            end(app);
                            return success();
                          case From::ui_job:
                            // The job is only queued here and runs after setup, which is why this
                            // case expects "ready" while ending within setup expects no event at
                            // all.
                            return app.run_on_main_thread([app, end] { end(app); });
                          case From::worker:
                          case From::refused_exit:
                            return app.spawn("ender", [app, end] { end(app); });
                          case From::ready_hook:
                            // Setup does nothing for this case; the run-event hook below makes the
                            // call.
                            return success();
                        }
                        // Each enumerator returns above; this gives the lambda a result for a
                        // value outside them.
                        return success();
                      },
                      .on_run_event =
                          [events, from, end](App& app, RunEvent& e) {
                            // Recorded before the ending call, since nothing after that call runs.
                            // In the other order the ready hook's case would lose its "ready".
                            events->add(kind_name(e.kind));
                            if (from == From::ready_hook && e.kind == RunEvent::Kind::ready) end(app);
                          }});
  EXPECT_EQ(desktop.wait_exit(), 5);
  EXPECT_EQ(desktop.ended_process(), 5);
  EXPECT_EQ(record->lines(), Lines{});
  EXPECT_EQ(events->lines(), c.run_events);
  // A worker stopped in the middle of its function by the end of the app must not be reported as a
  // failed thread.
  EXPECT_EQ(desktop.thread_failures(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessEndProcess,
    ::testing::Values(EndCase{"FromWorker", EndCase::From::worker, {"ready"}},
                      EndCase{"FromSetup", EndCase::From::setup, {}},
                      EndCase{"FromUiJob", EndCase::From::ui_job, {"ready"}},
                      EndCase{"FromReadyHook", EndCase::From::ready_hook, {"ready"}},
                      // The desktop's exit does not depend on the loop taking it.
                      EndCase{"ExitTheLoopCannotTake", EndCase::From::refused_exit, {"ready"}}),
    testing::CaseName{});

// ------------------------------------------------------------ threads and posts

TEST(HeadlessDesktop, FailedSpawnReportsTheErrorAndStartedThreadsAreRecordedInOrder) {
  headless::Desktop desktop;
  // Only the first spawn fails, so "capture" gets the error and the three names after it start.
  desktop.fail_spawns(1, "Resource temporarily unavailable");
  auto record = std::make_shared<Record>();
  App handle = start_app(desktop, {.setup = [record](App& app) -> Result<void> {
                           for (std::string name : {"capture", "restore", "", "updater"}) {
                             auto r = app.spawn(name, [record, name] { record->add("ran " + name); });
                             // Added on the UI thread while started workers may already be adding
                             // their own "ran" lines, so the two kinds can mix in any order.
                             record->add(name + ": " + (r ? "started" : r.error()));
                           }
                           return success();
                         }});
  desktop.settle();
  auto lines = record->lines();
  // Sorted because the order between setup and the workers isn't fixed. The thread with the empty
  // name gives ": started" and "ran ", which sort ahead of the longer lines.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{": started", "capture: Resource temporarily unavailable", "ran ", "ran restore",
                          "ran updater", "restore: started", "updater: started"}));
  // Compared unsorted: the desktop lists threads in the order they were spawned. The failed
  // "capture" is left out, and an empty name is still listed.
  EXPECT_EQ(desktop.spawned_threads(), (Lines{"restore", "", "updater"}));
  handle.exit(0);
  EXPECT_EQ(desktop.wait_exit(), 0);
}

TEST(HeadlessDesktop, SpawnAfterTheAppEndedFails) {
  headless::Desktop desktop;
  App handle = start_app(desktop, {});
  handle.exit(0);
  // Waits for the end first, so the spawn below can't slip in while the app is still running. An
  // assertion, because the rest means nothing otherwise.
  ASSERT_EQ(desktop.wait_exit(), 0);
  // The handle outlives the app, so a late call has to come back as an error, and the thread must
  // not be listed either.
  auto r = handle.spawn("late", [] {});
  EXPECT_FALSE(r);
  EXPECT_EQ(desktop.spawned_threads(), Lines{});
}

struct PostCase {
  const char* name;
  bool after_exit;  // otherwise while the desktop refuses posts
  // The exact error text, which tells a loop that refuses a request from one that has ended.
  std::string error;
};

class HeadlessPost : public ::testing::TestWithParam<PostCase> {};

// Both cases post through a handle whose loop can't take the job. The refusing loop is then opened
// again to see what became of the refused job.
TEST_P(HeadlessPost, RunOnMainThreadFailsWhenTheLoopCannotTakeIt) {
  const auto& c = GetParam();
  headless::Desktop desktop;
  auto record = std::make_shared<Record>();
  App handle = start_app(desktop, {});
  if (c.after_exit) {
    handle.exit(0);
    ASSERT_EQ(desktop.wait_exit(), 0);
  } else {
    desktop.fail_posts(true);
  }
  auto r = handle.run_on_main_thread([record] { record->add("ran"); });
  // An assertion, since the error text read next exists only on a failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), c.error);
  if (!c.after_exit) {
    desktop.fail_posts(false);
    desktop.settle();
    // The refused job was dropped, not kept: it doesn't run even after posts are accepted again
    // and the desktop has settled.
    EXPECT_EQ(record->lines(), Lines{});
    EXPECT_TRUE(handle.run_on_main_thread([record] { record->add("ran"); }));
    desktop.settle();
    EXPECT_EQ(record->lines(), Lines{"ran"});
    handle.exit(0);
    EXPECT_EQ(desktop.wait_exit(), 0);
  }
  // Checked once more after the app has ended. One line comes from the post accepted later, and
  // none when the loop was already gone, so a refused job didn't run during the shutdown.
  EXPECT_EQ(record->lines().size(), c.after_exit ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessPost,
    ::testing::Values(PostCase{"WhilePostsFail", false, "the event loop refused the request"},
                      PostCase{"AfterTheLoopEnded", true, "the event loop is not running"}),
    testing::CaseName{});

// ------------------------------------------------------------ standard error

TEST(HeadlessDesktop, StandardErrorIsCapturedPerDesktop) {
  headless::Desktop first;
  headless::Desktop second;
  App a = start_app(first, {.setup = [](App& app) -> Result<void> {
                      // The prefix and the detail come out as one line with a space between them.
                      log_error(app, "[cookies] poll:", "rename: Permission denied");
                      return success();
                    }});
  App b = start_app(second, {.setup = [](App& app) -> Result<void> {
                      return app.spawn("", [app] { log_line(app, "[updater] no update"); });
                    }});
  // Only the second desktop needs settling, as its line comes from a worker. The first wrote its
  // line in setup, which was over when start_app returned.
  second.settle();
  EXPECT_EQ(first.stderr_lines(), Lines{"[cookies] poll: rename: Permission denied"});
  EXPECT_EQ(second.stderr_lines(), Lines{"[updater] no update"});
  a.exit(0);
  b.exit(0);
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_EQ(second.wait_exit(), 0);
}

TEST(HeadlessDesktop, SetupErrorIsReportedAndEndsWithOne) {
  headless::Desktop desktop;
  auto events = std::make_shared<Record>();
  // The handle isn't kept, as no exit call is needed: the failed setup ends the app by itself with
  // code 1, and the run-event hook sees neither "ready" nor "exit".
  start_app(desktop, {.setup = [](App&) -> Result<void> { return Error{"create tray: no watcher"}; },
                      .on_run_event = [events](App&, RunEvent& e) { events->add(kind_name(e.kind)); }});
  EXPECT_EQ(desktop.wait_exit(), 1);
  EXPECT_EQ(desktop.stderr_lines(), Lines{"error while running setup: create tray: no watcher"});
  EXPECT_EQ(events->lines(), Lines{});
}

// ------------------------------------------------------------ windows

struct CloseCase {
  const char* name;
  bool prevent;
  Lines window_events;
};

class HeadlessClose : public ::testing::TestWithParam<CloseCase> {};

// One request to close, with a hook that either vetoes it or lets it pass. Everything checked
// after it follows from prevent: the result, the events, the app's handle and the desktop's list.
TEST_P(HeadlessClose, CloseRequestGoesThroughTheWindowEventHook) {
  const auto& c = GetParam();
  headless::Desktop desktop;
  auto events = std::make_shared<Record>();
  App handle =
      start_app(desktop, {.setup = [](App& app) -> Result<void> {
                            auto w = app.create_window(window_desc("main", "https://h.example/"));
                            if (!w) return w.error_value();
                            return success();
                          },
                          .on_window_event =
                              [events, prevent = c.prevent](App&, std::shared_ptr<Window> w, WindowEvent& e) {
                                if (e.kind == WindowEvent::Kind::close_requested) {
                                  events->add("close requested " + w->label());
                                  // The veto has to be given while the hook runs, as the event is
                                  // only lent to it by reference.
                                  if (prevent) e.prevent_close();
                                }
                                if (e.kind == WindowEvent::Kind::destroyed)
                                  events->add("destroyed " + w->label());
                              }});
  desktop.settle();
  // True means the close went through, so the expected result is the opposite of prevent.
  EXPECT_EQ(desktop.window("main")->request_close(), !c.prevent);
  desktop.settle();
  EXPECT_EQ(events->lines(), c.window_events);
  EXPECT_EQ(handle.get_window("main") != nullptr, c.prevent);
  EXPECT_EQ(desktop.window_labels(), c.prevent ? Lines{"main"} : Lines{});
  // The desktop still hands out the simulated window after it is destroyed, so its state can be
  // read although neither the app nor window_labels lists it any longer.
  EXPECT_EQ(desktop.window("main")->state().destroyed, !c.prevent);
  handle.exit(0);
  EXPECT_EQ(desktop.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadlessClose,
                         ::testing::Values(CloseCase{"Prevented", true, {"close requested main"}},
                                           CloseCase{
                                               "Allowed", false, {"close requested main", "destroyed main"}}),
                         testing::CaseName{});

// Each load reports two phases, and for each phase the window's own hook runs before the app's.
// Both hooks write to one record, so its order shows the order of the calls.
TEST(HeadlessDesktop, AppPageLoadHookSeesEveryLoadAfterTheWindowsOwnHook) {
  headless::Desktop desktop;
  auto record = std::make_shared<Record>();
  auto phase = [](const PageLoadEvent& e) {
    return e.phase == PageLoadPhase::started ? "started " : "finished ";
  };
  // The page-load hook stands before setup because designated initializers must follow the order
  // in which TestAppSpec declares its members.
  App handle = start_app(
      desktop, {.on_page_load =
                    [record, phase](App&, std::shared_ptr<WebView> v, const PageLoadEvent& e) {
                      record->add("app " + v->label() + " " + phase(e) + e.url);
                    },
                .setup = [record, phase](App& app) -> Result<void> {
                  for (const char* label : {"main", "other"}) {
                    auto desc = window_desc(label, std::string("https://") + label + ".example/");
                    desc.on_page_load = [record, phase](std::shared_ptr<WebView> v, const PageLoadEvent& e) {
                      record->add("own " + v->label() + " " + phase(e) + e.url);
                    };
                    auto w = app.create_window(std::move(desc));
                    if (!w) return w.error_value();
                  }
                  return success();
                }});
  desktop.settle();
  // A navigation by the page itself, not by the app, must reach both hooks as well.
  EXPECT_TRUE(desktop.window("other")->sim_webview()->navigate_as_page("https://other.example/next"));
  desktop.settle();
  // The record is compared unsorted. Both windows are created in setup before either load
  // finishes, so the two "started" pairs come ahead of the "finished" pairs. The later navigation
  // adds four lines, for "other" only.
  EXPECT_EQ(record->lines(), (Lines{
                                 "own main started https://main.example/",
                                 "app main started https://main.example/",
                                 "own other started https://other.example/",
                                 "app other started https://other.example/",
                                 "own main finished https://main.example/",
                                 "app main finished https://main.example/",
                                 "own other finished https://other.example/",
                                 "app other finished https://other.example/",
                                 "own other started https://other.example/next",
                                 "app other started https://other.example/next",
                                 "own other finished https://other.example/next",
                                 "app other finished https://other.example/next",
                             }));
  handle.exit(0);
  EXPECT_EQ(desktop.wait_exit(), 0);
}

// ------------------------------------------------------------ the desktop acting

TEST(HeadlessDesktop, SecondInstanceCallbackGetsArgsAndWorkingDirectoryOnTheUiThread) {
  headless::Desktop desktop;
  auto record = std::make_shared<Record>();
  SingleInstancePlugin single;
  single.on_second_instance = [record](App& app, std::vector<std::string> args, std::string cwd) {
    // The thread is looked up inside the callback, so the last part of the line shows where the
    // callback really ran.
    record->add(join(args) + " | " + cwd + (app.on_main_thread() ? " | ui" : " | off ui"));
  };
  App handle = start_app(desktop, {.plugins = {single}});
  desktop.second_instance({"/usr/bin/veltro-tessera", "--minimized"}, "/home/user");
  // Read without settling first: the callback must have run by the time second_instance returns.
  EXPECT_EQ(record->lines(), Lines{"/usr/bin/veltro-tessera --minimized | /home/user | ui"});
  handle.exit(0);
  EXPECT_EQ(desktop.wait_exit(), 0);
}

// Choosing stands for a user's click and is checked against the menu. Delivering an id skips that
// check, so the hook can receive one that is disabled or not in the menu.
TEST(HeadlessDesktop, TrayChooseTakesOnlyEnabledItemsWhileDeliveryTakesAnyId) {
  headless::Desktop desktop;
  auto record = std::make_shared<Record>();
  App handle = start_app(desktop, {.setup = [record](App& app) -> Result<void> {
                           auto menu = app.make_menu({MenuItem::item("show", "Show"),
                                                      MenuItem::item("off", "Unavailable", false),
                                                      MenuItem::check("extra:pin", "Pin", true),
                                                      MenuItem::separator(), MenuItem::item("quit", "Quit")});
                           if (!menu) return menu.error_value();
                           TrayDesc desc;
                           desc.id = "main-tray";
                           desc.menu = *menu;
                           // Records the bare id, so the lines below show exactly which calls
                           // reached the app.
                           desc.on_menu = [record](App&, const std::string& id) { record->add(id); };
                           auto tray = app.create_tray_icon(std::move(desc));
                           if (!tray) return tray.error_value();
                           return success();
                         }});
  auto tray = desktop.tray("main-tray");
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->choose("show"));
  EXPECT_TRUE(tray->choose("extra:pin"));
  EXPECT_FALSE(tray->choose("off"));
  EXPECT_FALSE(tray->choose("missing"));
  EXPECT_FALSE(tray->choose(""));  // the separator's id
  tray->deliver_menu_id("off");
  tray->deliver_menu_id("missing");
  // The refused choices left nothing behind. The "off" and "missing" here come from the two direct
  // deliveries, not from the earlier attempts to choose them.
  EXPECT_EQ(record->lines(), (Lines{"show", "extra:pin", "off", "missing"}));
  handle.exit(0);
  EXPECT_EQ(desktop.wait_exit(), 0);
}

// ------------------------------------------------------------ facilities

struct FacilityCase {
  const char* name;
  // Used twice: registered for the second half of the test, and asked for its name to build the
  // error expected in the first half.
  Plugin plugin;
  std::function<Result<void>(const App&)> call;
  std::function<std::size_t(headless::Desktop&)> recorded;  // none: the call leaves no trace
};

class HeadlessFacility : public ::testing::TestWithParam<FacilityCase> {};

// Makes the same call on two fresh desktops, first without the plug-in and then with it, so the
// plug-in is the only difference between failure and success.
TEST_P(HeadlessFacility, NeedsItsPlugin) {
  const auto& c = GetParam();
  const std::string plugin = plugin_name(c.plugin);
  {
    // Lives in a block of its own, so the first desktop is gone before the second is built.
    headless::Desktop desktop;
    App handle = start_app(desktop, {});
    auto r = c.call(handle);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the " + plugin + " plug-in is not registered");
    // An empty std::function throws when called, so a case without a counter has to be skipped.
    if (c.recorded) {
      // A refused call must leave no trace, besides returning an error.
      EXPECT_EQ(c.recorded(desktop), 0u);
    }
    handle.exit(0);
    EXPECT_EQ(desktop.wait_exit(), 0);
  }
  headless::Desktop desktop;
  App handle = start_app(desktop, {.plugins = {c.plugin}});
  EXPECT_TRUE(c.call(handle)) << plugin;
  if (c.recorded) {
    EXPECT_EQ(c.recorded(desktop), 1u);
  }
  handle.exit(0);
  EXPECT_EQ(desktop.wait_exit(), 0);
}

// Enabling and disabling autostart are counted in the same list. Each case has its own desktop, so
// the count is still 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessFacility,
    ::testing::Values(FacilityCase{"OpenUrl", OpenerPlugin{},
                                   [](const App& a) { return a.open_url("https://www.ostrum.com/"); },
                                   [](headless::Desktop& d) { return d.opened_urls().size(); }},
                      FacilityCase{"Notify", NotificationPlugin{},
                                   [](const App& a) { return a.notify("Saved", "report.pdf"); },
                                   [](headless::Desktop& d) { return d.notifications().size(); }},
                      FacilityCase{"AutostartEnable", AutostartPlugin{},
                                   [](const App& a) { return a.autostart_enable(); },
                                   [](headless::Desktop& d) { return d.autostart_calls().size(); }},
                      FacilityCase{"AutostartDisable", AutostartPlugin{},
                                   [](const App& a) { return a.autostart_disable(); },
                                   [](headless::Desktop& d) { return d.autostart_calls().size(); }},
                      FacilityCase{"AutostartQuery", AutostartPlugin{},
                                   [](const App& a) -> Result<void> {
                                     // The answer itself is dropped, as whether autostart is on
                                     // doesn't matter here; only success or failure is passed on.
                                     auto r = a.autostart_is_enabled();
                                     if (!r) return r.error_value();
                                     return success();
                                   },
                                   nullptr}),
    testing::CaseName{});

}  // namespace
}  // namespace shell
