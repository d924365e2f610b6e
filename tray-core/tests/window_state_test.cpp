/*
 * Tests how the tray program shows, hides, raises, fades and closes its main window, by running
 * the real handlers against a headless desktop. A test builds a TestApp, whose options decide
 * which routes to showing the window are active: start-up, its watchdog and the page-load hook. It
 * then moves the desktop on with settle or run_for, or runs a job on the UI thread with ui.
 * Results are read from the simulated window's state, its ordered log of operations, the scripts
 * its page evaluated and the app's shared window flags. Tests that check one route switch the
 * others off, since a second route could show the window and hide a failure.
 */
#include "tray/window_state.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/headless/desktop.hpp"
#include "tray/state.hpp"

namespace tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::headless::Desktop;
using shell::headless::SimWindow;
using Ops = std::vector<std::string>;

// Names the settings folder and is also the context's identifier. Both uses must agree, or the app
// would not find the settings.json that a test wrote.
constexpr const char* kIdentifier = "com.example.windowstate";
constexpr const char* kProgram = "/usr/bin/veltro-tessera";

// Tests set these by designated initialisers, which C++20 accepts only in declaration order, so
// moving a field can break the calls below.
struct StartOptions {
  std::vector<std::string> args = {kProgram};
  std::string settings;  // settings.json as found at start; empty: none yet
  bool native_windows = true;
  bool init_state = true;
  bool auto_show = true;
  bool create_main = true;
  bool startup = true;  // apply_startup_window_state in setup, as the program does
  bool page_load_hook = true;
};

// Starts invisible, so a window that is visible later must have been shown by the code under test.
shell::WindowDesc hidden_window(const std::string& label) {
  shell::WindowDesc desc;
  desc.label = label;
  desc.url = shell::WindowUrl::app("index.html");
  desc.visible = false;
  return desc;
}

shell::headless::Options desktop_options(const StartOptions& o) {
  shell::headless::Options options;
  options.args = o.args;
  options.native_windows = o.native_windows;
  return options;
}

// A headless app wired like the program: tray state, a hidden main window and
// the window-event and page-load hooks.
class TestApp {
 public:
  // Settings have to be on disk before start, because setup reads them while the app comes up. The
  // start callback copies the options and the backend, as the constructor's parameter is gone once
  // construction ends while the app goes on running.
  explicit TestApp(StartOptions o = {}) : desktop_(desktop_options(o)) {
    if (!o.settings.empty()) {
      const fs::path path = desktop_.data_root() / kIdentifier / "settings.json";
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << o.settings;
    }
    desktop_.start([backend = desktop_.backend(), o] {
      shell::AppContext context;
      context.product_name = "Window State Test";
      context.identifier = kIdentifier;
      shell::Builder builder(backend);
      builder.plugin(shell::AutostartPlugin{});
      builder.setup([o](shell::App& app) -> shell::Result<void> {
        if (o.init_state) {
          TrayBaseConfig config;
          config.auto_show_main_window = o.auto_show;
          if (auto r = init_tray_base(app, config); !r) return r;
        }
        // The window is created before the start-up step so that the step can find it. Without
        // create_main the start-up step meets no window, which leaves the work to the watchdog.
        if (o.create_main) {
          if (auto w = app.create_window(hidden_window("main")); !w) return w.error_value();
        }
        if (o.startup) apply_startup_window_state(app);
        return shell::success();
      });
      builder.on_window_event(handle_main_window_event);
      if (o.page_load_hook) builder.on_page_load(handle_main_page_load);
      auto built = builder.build(context);
      // If the build fails, run is never called and 99 becomes the callback's result.
      return built ? built->run({}) : 99;
    });
  }

  Desktop& desktop() { return desktop_; }
  shell::App app() { return desktop_.app(); }
  std::shared_ptr<SimWindow> main() { return desktop_.window("main"); }
  // Usable with init_state off too: the flags exist without the tray state.
  WindowFlags& flags() { return *window_flags(app()); }

  // The job is captured by reference and tests check results right after the call, so this relies
  // on on_ui returning only once the job has run.
  void ui(const std::function<void(shell::App&)>& job) {
    desktop_.on_ui([&] {
      auto a = app();
      job(a);
    });
  }

  void create_window(const std::string& label) {
    // A failed ASSERT inside the lambda leaves only the lambda. The test is marked as failed but
    // carries on.
    ui([&](shell::App& a) { ASSERT_TRUE(a.create_window(hidden_window(label)).ok()); });
    desktop_.settle();
  }

  // Changes only the setting in memory, under its mutex. The settings file and autostart stay as
  // they are until something else acts on them, which is why the autostart test calls
  // sync_autostart itself.
  void set_start_minimised(bool on) {
    auto state = tray_state(app());
    std::lock_guard lock(state->settings->mutex);
    state->settings->value.start_minimised = on;
  }

 private:
  Desktop desktop_;
};

// Compares whole entries, so counting "show" does not pick up "native.show".
long count(const Ops& ops, const std::string& op) {
  return std::count(ops.begin(), ops.end(), op);
}

std::string page_opacity(const std::string& value) {
  return "document.documentElement.style.opacity = '" + value + "';";
}

// The text must read back as the same double with as few digits as possible, so 0.1 + 0.2 keeps
// all its 17 digits. 1e-7 has to be written out in full, where default formatting would use an
// exponent.
TEST(OpacityScript, WritesShortestDecimalWithoutExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1"}, {0.5, "0.5"},        {0.35, "0.35"},
      {0.0, "0"}, {1e-7, "0.0000001"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [x, text] : cases) {
    EXPECT_EQ(opacity_script(x), page_opacity(text)) << x;
  }
}

TEST(StartUp, ShowsTheWindowOnlyWithoutAHiddenStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string settings;
    bool auto_show;
    bool shown;
  };
  // The switch counts at any position, even as the first argument, but only as an exact,
  // case-sensitive match: "--start-minimised=1" does not hide the window.
  const std::vector<Case> cases = {
      {"normal start", {kProgram}, "", true, true},
      {"switch", {kProgram, "--start-minimised"}, "", true, false},
      {"switch as the program path", {"--start-minimised"}, "", true, false},
      {"switch spelled differently", {kProgram, "--Start-Minimised", "--start-minimised=1"}, "", true, true},
      {"startMinimised setting", {kProgram}, R"({"startMinimised": true})", true, false},
      {"automatic showing off", {kProgram}, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t({.args = c.args, .settings = c.settings, .auto_show = c.auto_show});
    // Past the watchdog's last try and the page's first load.
    t.desktop().run_for(3s);

    const auto state = t.main()->state();
    EXPECT_EQ(state.visible, c.shown);
    // Start-up, watchdog and page load are all active here, yet together they may show the window
    // only once.
    EXPECT_EQ(count(state.ops, "show"), c.shown ? 1 : 0);
    // Set for hidden starts as well: it records that the start-up decision was taken, while
    // main_window_shown_once records that the window really appeared.
    EXPECT_TRUE(t.flags().initial_show_done.load());
    EXPECT_EQ(t.flags().main_window_shown_once.load(), c.shown);
    // Only toggling Start Minimised in the tray changes start with Windows.
    EXPECT_TRUE(t.desktop().autostart_calls().empty());
  }
}

TEST(StartUp, AppliesStoredOptionsAndShowsOnlyOnce) {
  TestApp t({.settings = R"({"alwaysOnTop": true, "opacity": 0.5})"});
  t.desktop().settle();

  auto state = t.main()->state();
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.always_on_top);
  EXPECT_TRUE(state.layered);
  // 0.5 * 255 = 127.5, which rounds up to 128.
  EXPECT_EQ(state.alpha, 128);
  EXPECT_EQ(t.main()->sim_webview()->evaluated_scripts(), Ops{kClearOpacityScript});

  // The second start-up call finds the initial show already done and leaves the hidden window
  // alone. The 3 s wait outlasts any watchdog try.
  t.ui([](shell::App& app) { hide_main_window(app); });
  t.ui([](shell::App& app) { apply_startup_window_state(app); });
  t.desktop().run_for(3s);
  EXPECT_FALSE(t.main()->state().visible);
}

// With no window at start and no page-load hook, only the watchdog can show it. The window appears
// at 1 s, so the first checks at 1.7 s find it hidden and the next 50 ms reach the try at 1.75 s.
TEST(StartUp, WatchdogShowsAWindowThatAppearedLate) {
  TestApp t({.create_main = false, .page_load_hook = false});
  t.desktop().run_for(1s);
  ASSERT_TRUE(t.app().create_window(hidden_window("main")).ok());

  // The watchdog's last try comes 1.75 s after start-up.
  t.desktop().run_for(700ms);
  EXPECT_FALSE(t.main()->state().visible);
  t.desktop().run_for(50ms);
  EXPECT_TRUE(t.main()->state().visible);
  EXPECT_TRUE(t.flags().main_window_shown_once.load());

  // Once it has shown the window, the watchdog must not show it again.
  t.desktop().run_for(5s);
  EXPECT_EQ(count(t.main()->ops(), "show"), 1);
  EXPECT_TRUE(t.desktop().thread_failures().empty());
}

TEST(StartUp, WatchdogStopsOnceAHiddenStartIsAskedFor) {
  // The watchdog's later tries come at 550 ms and 1.75 s.
  struct Case {
    std::chrono::milliseconds hide_at;
    std::chrono::milliseconds window_at;
  };
  // In the first case the try at 550 ms is the first to meet both the window and the new setting;
  // in the second it is the one at 1.75 s. A window exists before a remaining try in both, so only
  // the setting can keep it hidden.
  for (const auto& c : {Case{300ms, 400ms}, Case{700ms, 1s}}) {
    SCOPED_TRACE(testing::Message() << "hidden at " << c.hide_at.count() << " ms");
    TestApp t({.create_main = false, .page_load_hook = false});
    t.desktop().run_for(c.hide_at);
    t.set_start_minimised(true);
    t.desktop().run_for(c.window_at - c.hide_at);
    ASSERT_TRUE(t.app().create_window(hidden_window("main")).ok());

    t.desktop().run_for(3s);
    EXPECT_FALSE(t.main()->state().visible);
    EXPECT_EQ(count(t.main()->ops(), "show"), 0);
  }
}

// The automatic hook and start-up are off, so the handler runs only when the test calls it.
// Neither a started event nor another window's finished page may show the main window.
TEST(PageLoad, ShowsOnceWhenTheMainPageHasFinished) {
  TestApp t({.startup = false, .page_load_hook = false});
  t.create_window("other");
  auto main_view = t.app().get_window("main")->webview();
  auto other_view = t.app().get_window("other")->webview();
  const shell::PageLoadEvent started{"app://localhost/index.html", shell::PageLoadPhase::started};
  const shell::PageLoadEvent finished{"app://localhost/index.html", shell::PageLoadPhase::finished};
  auto load = [&](std::shared_ptr<shell::WebView> view, const shell::PageLoadEvent& event) {
    t.ui([&](shell::App& app) { handle_main_page_load(app, view, event); });
    t.desktop().settle();
  };

  load(main_view, started);
  load(other_view, finished);
  EXPECT_FALSE(t.main()->state().visible);

  load(main_view, finished);
  EXPECT_TRUE(t.main()->state().visible);

  // A later reload must not bring back a window the user hid.
  t.ui([](shell::App& app) { hide_main_window(app); });
  load(main_view, finished);
  EXPECT_FALSE(t.main()->state().visible);
}

TEST(CloseButton, HidesUntilQuittingHasBegun) {
  TestApp t;
  t.desktop().settle();
  auto main = t.main();
  ASSERT_TRUE(main->state().visible);

  // request_close reports whether the close went through. False means the handler turned it into a
  // hide, which keeps the window alive and clears the active flag.
  EXPECT_FALSE(main->request_close());
  t.desktop().settle();
  EXPECT_FALSE(main->state().visible);
  EXPECT_FALSE(main->state().destroyed);
  EXPECT_FALSE(t.flags().main_window_active.load());

  // With the quitting flag set, the same handler lets the close destroy the window. Without this
  // the program could not end by closing its window.
  quitting_flag(t.app())->value.store(true);
  EXPECT_TRUE(main->request_close());
  t.desktop().settle();
  EXPECT_TRUE(main->state().destroyed);
}

TEST(CloseButton, OtherWindowsCloseNormally) {
  TestApp t;
  t.create_window("other");

  EXPECT_TRUE(t.desktop().window("other")->request_close());
  t.desktop().settle();
  EXPECT_TRUE(t.desktop().window("other")->state().destroyed);
  EXPECT_TRUE(t.main()->state().visible);
}

TEST(Focus, OnlyTheMainWindowDrivesTheActiveFlag) {
  TestApp t;
  t.create_window("other");
  ASSERT_TRUE(t.flags().main_window_active.load());

  t.main()->user_focus(false);
  t.desktop().settle();
  EXPECT_FALSE(t.flags().main_window_active.load());

  // Focus gained by another window must not set the flag again after the main window lost it.
  t.desktop().window("other")->user_focus(true);
  t.desktop().settle();
  EXPECT_FALSE(t.flags().main_window_active.load());

  t.main()->user_focus(true);
  t.desktop().settle();
  EXPECT_TRUE(t.flags().main_window_active.load());
}

// An unpinned window is made topmost for a moment, focused and then released. A pinned one skips
// both steps, since the release would remove the user's pin. The log is compared as a whole, so
// order matters too.
TEST(ShowMainWindow, RaisesWithoutLeavingTheWindowPinned) {
  struct Case {
    bool pinned;
    Ops ops;
  };
  const std::vector<Case> cases = {
      {false,
       {"unminimize", "show", "native.is_minimised", "native.show", "native.bring_to_front",
        "set_always_on_top(true)", "set_focus", "set_always_on_top(false)"}},
      {true,
       {"unminimize", "show", "native.is_minimised", "native.show", "native.bring_to_front", "set_focus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinned ? "pinned" : "not pinned");
    TestApp t(
        {.settings = c.pinned ? R"({"alwaysOnTop": true})" : "", .startup = false, .page_load_hook = false});
    // Start-up is off, so the pin is put on the window here to match the stored setting. Clearing
    // the log afterwards leaves only what show_main_window does.
    t.ui([&](shell::App& app) { set_main_window_always_on_top(app, c.pinned); });
    t.main()->clear_ops();

    t.ui([](shell::App& app) { show_main_window(app); });
    t.desktop().settle();
    const auto state = t.main()->state();
    EXPECT_EQ(state.ops, c.ops);
    EXPECT_EQ(state.always_on_top, c.pinned);
    EXPECT_TRUE(state.visible);
    EXPECT_TRUE(state.focused);
    EXPECT_TRUE(t.flags().main_window_active.load());
    EXPECT_TRUE(t.flags().main_window_shown_once.load());
  }
}

TEST(ShowMainWindow, RestoresAMinimisedWindow) {
  TestApp t({.startup = false, .page_load_hook = false});
  t.main()->user_minimise();
  t.ui([](shell::App& app) { show_main_window(app); });
  EXPECT_FALSE(t.main()->state().minimised);

  // When the shell's own restore fails, the native one still brings it back.
  t.ui([](shell::App& app) { hide_main_window(app); });
  t.main()->user_minimise();
  // With the shell's call refused, the native.is_minimised query still finds the window minimised,
  // and that leads to native.restore, which is absent from the logs of the ordinary case above.
  t.main()->fail_op("unminimize", "refused");
  t.main()->clear_ops();
  t.ui([](shell::App& app) { show_main_window(app); });
  const auto state = t.main()->state();
  EXPECT_FALSE(state.minimised);
  EXPECT_TRUE(state.visible);
  EXPECT_EQ(count(state.ops, "native.restore"), 1);
}

TEST(ShowMainWindow, WaitsBrieflyForTheWindow) {
  // Six tries 10 ms apart: the last one is 50 ms after the request.
  for (const auto& [window_at, shown] : {std::pair{45ms, true}, std::pair{55ms, false}}) {
    SCOPED_TRACE(testing::Message() << "window at " << window_at.count() << " ms");
    TestApp t({.create_main = false, .startup = false, .page_load_hook = false});
    t.ui([](shell::App& app) { request_show_main_window(app); });
    t.desktop().run_for(window_at);
    ASSERT_TRUE(t.app().create_window(hidden_window("main")).ok());
    t.desktop().run_for(1s);
    EXPECT_EQ(t.main()->state().visible, shown);
    EXPECT_EQ(t.flags().main_window_shown_once.load(), shown);
  }
}

TEST(FindMainWindow, FallsBackToTheFirstWindow) {
  TestApp t({.create_main = false, .startup = false});
  EXPECT_EQ(find_main_window(t.app()), nullptr);
  // Without any window the other operations are no-ops.
  t.ui([](shell::App& app) {
    hide_main_window(app);
    apply_opacity(app, 0.5);
    set_main_window_always_on_top(app, true);
  });
  t.create_window("other");
  EXPECT_EQ(find_main_window(t.app())->label(), "other");
  // The main label wins although "other" was created first; the first window is only a fallback.
  t.create_window("main");
  EXPECT_EQ(find_main_window(t.app())->label(), "main");
}

// Opacity is clamped to 0..1 and scaled to 0..255: 0.35 gives 89.25, so 89, and 0.998 gives
// 254.49, so 254. A result of 255 means opaque, which drops layering instead of setting an alpha.
// The frame is refreshed only when layering changes, and layering goes on before the alpha is set.
TEST(ApplyOpacity, UsesNativeAlphaAndClearsThePageOpacity) {
  struct Case {
    double x;
    bool layered_before;
    Ops ops;
    bool layered_after;
  };
  const std::vector<Case> cases = {
      {1.0, true, {"native.set_layered(false)", "native.refresh_frame"}, false},
      {1.0, false, {}, false},
      {0.5, false, {"native.set_layered(true)", "native.refresh_frame", "native.set_alpha(128)"}, true},
      {0.35, true, {"native.set_alpha(89)"}, true},
      {0.998, true, {"native.set_alpha(254)"}, true},
      {0.999, true, {"native.set_layered(false)", "native.refresh_frame"}, false},  // rounds to 255
      {-0.5, true, {"native.set_alpha(0)"}, true},
      {2.0, true, {"native.set_layered(false)", "native.refresh_frame"}, false},
  };
  TestApp t({.startup = false, .page_load_hook = false});
  auto view = t.main()->sim_webview();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << (c.layered_before ? " layered" : " not layered"));
    // Puts the window into the case's starting state; the log is then cleared so that this step is
    // not counted.
    t.ui([&](shell::App& app) { app.get_window("main")->native()->set_layered(c.layered_before); });
    t.main()->clear_ops();

    t.ui([&](shell::App& app) { apply_opacity(app, c.x); });
    EXPECT_EQ(t.main()->ops(), c.ops);
    EXPECT_EQ(t.main()->state().layered, c.layered_after);
    EXPECT_EQ(view->evaluated_scripts().back(), kClearOpacityScript);
  }
}

TEST(ApplyOpacity, FallsBackToThePageWithoutNativeAlpha) {
  {
    SCOPED_TRACE("no native window");
    TestApp t({.native_windows = false, .startup = false, .page_load_hook = false});
    t.ui([](shell::App& app) {
      // apply_native_opacity only reports that it could not act. The single script expected below
      // comes from apply_opacity, which then falls back to the page.
      EXPECT_FALSE(apply_native_opacity(*app.get_window("main"), 0.5));
      apply_opacity(app, 0.35);
    });
    EXPECT_EQ(t.main()->sim_webview()->evaluated_scripts(), Ops{page_opacity("0.35")});
  }
  {
    SCOPED_TRACE("alpha refused");
    TestApp t({.startup = false, .page_load_hook = false});
    // A native window whose alpha call fails is treated like a missing one: the page gets the
    // opacity instead of the clearing script.
    t.main()->fail_op("set_alpha", "refused");
    t.ui([](shell::App& app) { apply_opacity(app, 0.5); });
    EXPECT_EQ(t.main()->sim_webview()->evaluated_scripts(), Ops{page_opacity("0.5")});
  }
}

TEST(SyncAutostart, FollowsStartMinimised) {
  TestApp t({.startup = false});
  t.set_start_minimised(true);
  sync_autostart(t.app());
  t.set_start_minimised(false);
  sync_autostart(t.app());
  EXPECT_EQ(t.desktop().autostart_calls(), (Ops{"enable", "disable"}));

  // A refused change must not escape from sync_autostart, and autostart stays off as the earlier
  // disable left it.
  t.desktop().fail("autostart", "access denied");
  t.set_start_minimised(true);
  sync_autostart(t.app());
  EXPECT_FALSE(t.desktop().autostart_enabled());
}

TEST(Requests, RunOnTheCallingThreadWhenTheLoopRefuses) {
  TestApp t({.startup = false, .page_load_hook = false});
  // Start-up work is finished first, so that the refusal affects only the requests made below.
  t.desktop().settle();
  t.desktop().fail_posts(true);

  // From this (non-UI) thread the native steps are skipped.
  request_show_main_window(t.app());
  // No settle is needed before this check: with posting refused, the request has done its work by
  // the time it returns.
  EXPECT_TRUE(t.main()->state().visible);
  EXPECT_TRUE(t.flags().main_window_active.load());

  request_hide_main_window(t.app());
  EXPECT_FALSE(t.main()->state().visible);
  EXPECT_FALSE(t.flags().main_window_active.load());

  // rfind with position 0 tests for a prefix: npos means the entry does not begin with "native.".
  for (const auto& op : t.main()->ops()) EXPECT_EQ(op.rfind("native.", 0), std::string::npos) << op;
  t.desktop().fail_posts(false);
}

TEST(WithoutTrayState, UsesTheDefaultLabelAndSettings) {
  TestApp t({.init_state = false});
  t.desktop().run_for(3s);
  // Nothing at start-up without the state; the page load still shows the window.
  EXPECT_FALSE(t.flags().initial_show_done.load());
  auto state = t.main()->state();
  EXPECT_TRUE(state.visible);
  EXPECT_FALSE(state.always_on_top);
  // The one topmost call is the brief raise while showing. The window ends unpinned, as the
  // default settings ask.
  EXPECT_EQ(count(state.ops, "set_always_on_top(true)"), 1);

  // The close handler still recognises "main" by the default label and hides the window.
  EXPECT_FALSE(t.main()->request_close());
  t.desktop().settle();
  EXPECT_FALSE(t.main()->state().visible);
}

// Both apps live in one process at the same time, so flags held in a single global would let the
// first app's show leak into the second.
TEST(WindowFlags, AreKeptPerApp) {
  TestApp first({.startup = false, .page_load_hook = false});
  TestApp second({.startup = false, .page_load_hook = false});
  first.ui([](shell::App& app) { show_main_window(app); });
  EXPECT_TRUE(first.flags().main_window_shown_once.load());
  EXPECT_FALSE(second.flags().main_window_shown_once.load());
}

}  // namespace
}  // namespace tray
