// The WebView2 host on the stand-in engine, beyond the backend contract: an
// engine that cannot be made, a crashing page, frames and pop-ups.

#include <gtest/gtest.h>

#include "shell/web_engine.hpp"
#include "win32_harness.hpp"

namespace shell::win32::testing {
namespace {

const std::string kPage = "https://contract.test";

// Counts log entries equal to the whole line; a longer address that merely begins the same is not
// counted.
long count(const std::string& line) {
  auto lines = standin_lines();
  return std::count(lines.begin(), lines.end(), line);
}

// Runs an app with one window "main" on `url`, its hooks writing to `log`.
int run_page_app(Win32Harness& h, conformance::Log& log, const std::string& url, std::shared_ptr<App> out) {
  // Blocks until the app ends, so it runs on the harness's app thread, while the test's thread
  // waits on the log. The harness and the log are held by reference and must outlive the run. 101
  // means that the app could not be built.
  Builder builder(h.backend());
  builder.setup([&log, url, out](App& app) -> Result<void> {
    *out = app;
    WindowDesc d;
    d.label = "main";
    d.url = WindowUrl::external(url);
    d.visible = false;
    // Returning true lets the navigation go on, so the hook records without getting in the way.
    d.on_navigation = [&log](const Url& u) {
      log.add("navigate " + u.path());
      return true;
    };
    d.on_page_load = [&log](std::shared_ptr<WebView>, const PageLoadEvent& e) {
      if (e.phase == PageLoadPhase::finished) log.add("finished " + Url::parse(e.url)->path());
    };
    d.on_new_window = [&log](const NewWindowRequest& r) {
      log.add("popup " + r.url + (r.user_gesture ? " gesture" : " script"));
    };
    auto w = app.create_window(std::move(d));
    // A window that cannot be made is handed on as the error of setup.
    return w ? success() : Result<void>(w.error_value());
  });
  auto built = builder.build(RunningApp::default_context());
  if (!built) return 101;
  return built->run([](App&, RunEvent&) {});
}

TEST(Win32WebView, AnEngineThatCannotBeMadeIsReportedOnceAndEndsTheApp) {
  const struct {
    const char* fault;
    const char* says;
  } cases[] = {
      {"runtime-missing", "the WebView2 runtime is not installed: "},
      {"environment-abort", "the web view could not be made: "},
      {"controller-abort", "the web view could not be made: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    conformance::Log told;
    {
      Win32Harness h;
      ASSERT_EQ(standin_fault(c.fault), 0);
      h.on_web_view_failure = [&told](const std::string& text) { told.add(text); };
      conformance::Log log;
      auto app = std::make_shared<App>();
      h.start([&] { return run_page_app(h, log, kPage + "/first", app); });
      auto code = h.wait_exit();
      ASSERT_TRUE(code.has_value());
      EXPECT_NE(*code, 0);
      // No page hook may run when there is no engine: neither a navigation nor a finished load.
      EXPECT_EQ(log.get(), std::vector<std::string>{});
    }  // the harness checks that nothing of the engine is left
    auto lines = told.get();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.says)) << lines[0];
  }
}

TEST(Win32WebView, ACrashedPageIsLoadedAgainUpToTheLimitThenOnlyWhenTheProgramLoadsOne) {
  Win32Harness h;
  conformance::Log log;
  auto app = std::make_shared<App>();
  h.start([&] { return run_page_app(h, log, kPage + "/first", app); });
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /first"); }));

  // A probe after the crashes: once it is loaded, the host has answered them.
  auto crash_then_probe = [&](int crashes, const std::string& probe) {
    for (int i = 0; i < crashes; ++i) standin_check(standin_process_failed(0), "a crash");
    standin_check(standin_page_navigate((kPage + probe).c_str()), "a navigation");
    return h.wait_until([&] { return log.contains("finished " + probe); });
  };
  const std::string reload = "reload " + kPage + "/first";
  // One crash more than the limit, yet only as many reloads as the limit allows: a limit of 3
  // would mean 4 crashes and 3 reload lines.
  ASSERT_TRUE(crash_then_probe(CrashReloads::kMaxReloads + 1, "/probe"));
  EXPECT_EQ(count(reload), CrashReloads::kMaxReloads);

  // The program's own load starts the count again.
  auto r = app->spawn("loader", [a = *app] {
    (void)a.get_window("main")->webview()->navigate(*Url::parse(kPage + "/again"));
  });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /again"); }));
  // With the count still used up, this crash would bring no reload. One for /again shows both that
  // the count restarted and that the newer address is the one loaded.
  ASSERT_TRUE(crash_then_probe(1, "/probe2"));
  EXPECT_EQ(count("reload " + kPage + "/again"), 1);
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(Win32WebView, FramesStayOutOfTheNavigationHookAndPopupsCarryTheirGesture) {
  Win32Harness h;
  conformance::Log log;
  auto app = std::make_shared<App>();
  h.start([&] { return run_page_app(h, log, kPage + "/first", app); });
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /first"); }));

  standin_check(standin_frame_navigate((kPage + "/frame").c_str()), "a frame");
  standin_check(standin_page_popup((kPage + "/clicked").c_str(), 1), "a pop-up");
  standin_check(standin_page_popup((kPage + "/scripted").c_str(), 0), "a pop-up");
  // Serves as an end mark: once /after has finished, the frame and both pop-ups before it have
  // been dealt with.
  standin_check(standin_page_navigate((kPage + "/after").c_str()), "a navigation");
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /after"); }));
  // The exact list shows that /frame is missing from the hook's log. The engine's own log, checked
  // next, proves that the frame did navigate and that the absence means something.
  EXPECT_EQ(log.get(), (std::vector<std::string>{
                           "navigate /first", "finished /first", "popup " + kPage + "/clicked gesture",
                           "popup " + kPage + "/scripted script", "navigate /after", "finished /after"}));
  EXPECT_EQ(count("frame-navigation-starting " + kPage + "/frame"), 1);
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

}  // namespace
}  // namespace shell::win32::testing
