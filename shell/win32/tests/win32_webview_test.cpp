// The WebView2 host on the stand-in engine, beyond the backend contract: an
// engine that cannot be made, a crashing page, frames and pop-ups.

#include <gtest/gtest.h>

#include "shell/web_engine.hpp"
#include "webview2_host.hpp"
#include "win32_harness.hpp"

namespace shell::win32::testing {
namespace {

const std::string kPage = "https://contract.test";

// The body the host gave the engine for `url`.
std::string answered(const std::string& url) {
  std::string text(standin_answered(url.c_str(), nullptr, 0) + 1, '\0');
  text.resize(standin_answered(url.c_str(), text.data(), text.size()));
  return text;
}

const std::string kOfflinePage = "<p id=\"reason\">{{reason}}</p>";

// Runs an app with one window "main" on `url`, its hooks writing to `log`;
// the packaged "offline.html" is its page for addresses that cannot be
// reached.
int run_page_app(Win32Harness& h, conformance::Log& log, const std::string& url, std::shared_ptr<App> out,
                 bool dev_tools = false) {
  Builder builder(h.backend());
  builder.setup([&log, url, out, dev_tools](App& app) -> Result<void> {
    *out = app;
    WindowDesc d;
    d.label = "main";
    d.url = WindowUrl::external(url);
    d.visible = false;
    d.unreachable_page = "offline.html";
    d.init_scripts = {InitScript{"window.vtPage = true;"}};
    d.dev_tools = dev_tools;
    d.reserved_path = "/__reserved__/";
    d.on_navigation = [&log](const Url& u) {
      log.add("navigate " + u.path());
      return true;
    };
    d.on_page_load = [&log](std::shared_ptr<WebView>, const PageLoadEvent& e) {
      if (e.phase == PageLoadPhase::finished) log.add("finished " + Url::parse(e.url)->path());
    };
    d.on_new_window = [&log](const NewWindowRequest& r) {
      log.add("popup " + r.url + (r.user_gesture ? " gesture" : " script") +
              (r.from_top_level ? "" : " of a frame"));
    };
    auto w = app.create_window(std::move(d));
    return w ? success() : Result<void>(w.error_value());
  });
  auto context = RunningApp::default_context();
  context.assets["offline.html"] = kOfflinePage;
  auto built = builder.build(context);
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
      EXPECT_EQ(log.get(), std::vector<std::string>{});
    }  // the harness checks that nothing of the engine is left
    auto lines = told.get();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.says)) << lines[0];
  }
}

TEST(Win32WebView, DeveloperToolsAreOffUnlessATestBuildAsksForThem) {
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    Win32Harness h;
    conformance::Log log;
    auto app = std::make_shared<App>();
    h.start([&] { return run_page_app(h, log, kPage + "/first", app, asked); });
    ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /first"); }));
    EXPECT_EQ(standin_count("setting AreDevToolsEnabled 0"), asked ? 0 : 1);
    app->exit(0);
    EXPECT_EQ(h.wait_exit(), 0);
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
  ASSERT_TRUE(crash_then_probe(CrashReloads::kMaxReloads + 1, "/probe"));
  EXPECT_EQ(standin_count(reload), CrashReloads::kMaxReloads);

  // The program's own load starts the count again.
  auto r = app->spawn("loader", [a = *app] {
    (void)a.get_window("main")->webview()->navigate(*Url::parse(kPage + "/again"));
  });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /again"); }));
  ASSERT_TRUE(crash_then_probe(1, "/probe2"));
  EXPECT_EQ(standin_count("reload " + kPage + "/again"), 1);
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(Win32WebView, AnEngineWhoseBrowserProcessEndedIsMadeAgainOnThePageItShowed) {
  Win32Harness h;
  conformance::Log log;
  auto app = std::make_shared<App>();
  h.start([&] { return run_page_app(h, log, kPage + "/first", app); });
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /first"); }));
  standin_check(standin_page_navigate((kPage + "/second").c_str()), "a navigation");
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /second"); }));

  standin_check(standin_process_failed(2), "the browser process's end");
  ASSERT_TRUE(h.wait_until([&] {
    auto seen = log.get();
    return std::count(seen.begin(), seen.end(), "finished /second") == 2;
  }));
  // The old engine let go of, a new one made, with the page's script again.
  EXPECT_EQ(standin_count("controller-closed"), 1);
  EXPECT_EQ(standin_count("controller-created"), 2);
  auto lines = standin_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("add-script "); }),
            2);
  // A page that works in the new engine too.
  standin_check(standin_page_navigate((kPage + "/third").c_str()), "a navigation");
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /third"); }));
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(Win32WebView, FramesStayOutOfTheNavigationHookAndPopupsCarryTheirGestureAndFrame) {
  Win32Harness h;
  conformance::Log log;
  auto app = std::make_shared<App>();
  h.start([&] { return run_page_app(h, log, kPage + "/first", app); });
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /first"); }));

  standin_check(standin_frame_navigate((kPage + "/frame").c_str()), "a frame");
  // The reserved path loads in no frame; the top-level page's is the hook's to hear.
  standin_check(standin_frame_navigate((kPage + "/__reserved__/close").c_str()), "a frame");
  standin_check(standin_page_navigate((kPage + "/__reserved__/other").c_str()), "a navigation");
  standin_check(standin_page_popup((kPage + "/clicked").c_str(), 1), "a pop-up");
  standin_check(standin_page_popup((kPage + "/scripted").c_str(), 0), "a pop-up");
  standin_check(standin_frame_popup((kPage + "/framed").c_str(), 0), "a frame's pop-up");
  standin_check(standin_page_navigate((kPage + "/after").c_str()), "a navigation");
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /after"); }));
  EXPECT_EQ(log.get(),
            (std::vector<std::string>{
                "navigate /first", "finished /first", "popup " + kPage + "/clicked gesture",
                "popup " + kPage + "/scripted script", "popup " + kPage + "/framed script of a frame",
                "navigate /__reserved__/other", "navigate /after", "finished /after"}));
  EXPECT_EQ(standin_count("frame-navigation-starting " + kPage + "/frame"), 1);
  EXPECT_EQ(standin_count("frame-navigation-cancelled " + kPage + "/frame"), 0);
  EXPECT_EQ(standin_count("frame-navigation-cancelled " + kPage + "/__reserved__/close"), 1);
  EXPECT_EQ(standin_count("navigation-cancelled " + kPage + "/__reserved__/other"), 1);
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(Win32WebView, WhereNoServerAnswersTheProgramsOwnPageTellsWhy) {
  const struct {
    COREWEBVIEW2_WEB_ERROR_STATUS status;
    const char* shown;  // none: the engine's own page stays
  } cases[] = {
      {COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED, "the server's name cannot be resolved"},
      {COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, "the server cannot be connected to"},
      {COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED, "the server's certificate has expired"},
      {COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, nullptr},
      {COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, nullptr},
  };
  const std::string offline = std::string(kPackagedOrigin) + "offline.html";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    Win32Harness h;
    standin_unreachable("down.test", c.status);
    conformance::Log log;
    auto app = std::make_shared<App>();
    h.start([&] { return run_page_app(h, log, "https://down.test/first", app); });
    ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /first"); }));
    // A page the program can load afterwards shows that the host is done.
    standin_check(standin_page_navigate((kPage + "/next").c_str()), "a navigation");
    ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /next"); }));
    if (c.shown) {
      // Shown, but neither asked about nor told: the failed load is what
      // the program hears of.
      EXPECT_EQ(log.get(), (std::vector<std::string>{"navigate /first", "finished /first", "navigate /next",
                                                     "finished /next"}));
      EXPECT_EQ(answered(offline), "<p id=\"reason\">" + std::string(c.shown) + "</p>");
      EXPECT_EQ(standin_count("navigation-starting " + offline), 1);
    } else {
      EXPECT_EQ(standin_count("navigation-starting " + offline), 0);
    }
    app->exit(0);
    EXPECT_EQ(h.wait_exit(), 0);
  }
}

TEST(Win32WebView, TheProgramsPageForAFailedLoadStandsAtTheFailedAddressAndItsRetryReachesTheHook) {
  Win32Harness h;
  standin_unreachable("down.test", COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED);
  conformance::Log log;
  auto app = std::make_shared<App>();
  h.start([&] { return run_page_app(h, log, "https://down.test/first", app); });
  const std::string offline = std::string(kPackagedOrigin) + "offline.html";
  // The program's page is in: the engine has completed a load since it started.
  ASSERT_TRUE(h.wait_until([&] {
    auto lines = standin_lines();
    auto started = std::find(lines.begin(), lines.end(), "navigation-starting " + offline);
    return std::any_of(started, lines.end(), [](const std::string& l) {
      return l.starts_with("navigation-completed ") && l.find(" ok ") != std::string::npos;
    });
  }));
  auto r = app->spawn(
      "reader", [a = *app, &log] { log.add("url " + a.get_window("main")->webview()->url().value_or("")); });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(h.wait_until([&] { return log.contains("url https://down.test/first"); }));

  // The page's Retry goes to the reserved path on its own origin.
  standin_check(
      standin_page_navigate((std::string(kPackagedOrigin) + "__ostrum_win_chrome__/refresh").c_str()),
      "the retry");
  ASSERT_TRUE(h.wait_until([&] { return log.contains("navigate /__ostrum_win_chrome__/refresh"); }));
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

}  // namespace
}  // namespace shell::win32::testing
