// The WebView2 host on the stand-in engine, beyond the backend contract: an
// engine that cannot be made, a crashing page, frames and pop-ups.

#include <gtest/gtest.h>

#include <fstream>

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
                 std::function<void(WindowDesc&)> more = nullptr) {
  Builder builder(h.backend());
  builder.setup([&log, url, out, more](App& app) -> Result<void> {
    *out = app;
    WindowDesc d;
    d.label = "main";
    d.url = WindowUrl::external(url);
    d.visible = false;
    d.unreachable_page = "offline.html";
    d.init_scripts = {InitScript{"window.vtPage = true;"}};
    d.reserved_path = "/__reserved__/";
    d.on_navigation = [&log](const Url& u) {
      log.add("navigate " + u.path());
      return true;
    };
    d.on_page_load = [&log](std::shared_ptr<WebView>, const PageLoadEvent& e) {
      if (e.phase == PageLoadPhase::finished) log.add("finished " + Url::parse(e.url)->path());
    };
    d.on_new_window = [&log](const NewWindowRequest& r) {
      // Where it may open the default browser, a blocking shell call.
      if (standin_in_callback()) log.add("pop-up handled inside the engine's event");
      log.add("popup " + r.url + (r.user_gesture ? " gesture" : " script") +
              (r.from_top_level ? "" : " of a frame"));
    };
    // Downloads go to the temporary folder; how each ended is logged with
    // what the file holds.
    d.on_download = [&log](std::shared_ptr<WebView>, DownloadEvent& e) {
      if (e.kind == DownloadEvent::Kind::requested) {
        e.destination = std::filesystem::temp_directory_path() / e.destination.filename();
        std::filesystem::remove(e.destination);
      } else if (!e.success) {
        log.add("download failed");
      } else {
        std::ifstream in(e.path.value_or(""), std::ios::binary);
        log.add("download saved " + std::string(std::istreambuf_iterator<char>(in), {}));
      }
      return true;
    };
    if (more) more(d);
    auto w = app.create_window(std::move(d));
    return w ? success() : Result<void>(w.error_value());
  });
  auto context = RunningApp::default_context();
  context.assets["offline.html"] = kOfflinePage;
  auto built = builder.build(context);
  if (!built) return 101;
  return built->run([](App&, RunEvent&) {});
}

// Runs `f` on a worker of the app, as the engine's waiting calls must be,
// and waits for its result.
template <class F>
auto on_worker(Win32Harness& h, App& app, F f) -> decltype(f(*app.get_window("main")->webview())) {
  using T = decltype(f(*app.get_window("main")->webview()));
  auto out = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto r = app.spawn("worker", [app, f, out, done] {
    *out = f(*app.get_window("main")->webview());
    done->store(true);
  });
  if (!r) throw std::runtime_error("spawn: " + r.error());
  if (!h.wait_until([&] { return done->load(); })) throw std::runtime_error("the worker hangs");
  return std::move(**out);
}

// Waits until the UI thread has run what was posted to it before: the
// stand-in's page events, and what the host did about them.
bool settle(Win32Harness& h, App& app) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (!app.run_on_main_thread([done] { done->store(true); })) return false;
  return h.wait_until([&] { return done->load(); });
}

// An app whose window "main" has loaded the first page, its hooks writing to
// `log`.
struct FirstPage {
  Win32Harness h;
  conformance::Log log;
  std::shared_ptr<App> app = std::make_shared<App>();

  FirstPage() {
    h.start([this] { return run_page_app(h, log, kPage + "/first", app); });
    if (!h.wait_until([this] { return log.contains("finished /first"); }))
      throw std::runtime_error("the first page did not load");
  }
  RealClock& clock() {
    auto* real = dynamic_cast<RealClock*>(app->clock().get());
    if (!real) throw std::runtime_error("not the real clock");
    return *real;
  }
  void quit() {
    app->exit(0);
    EXPECT_EQ(h.wait_exit(), 0);
  }
};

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
      // Where the user is told in a message box.
      h.on_web_view_failure = [&told](const std::string& text) {
        if (standin_in_callback()) told.add("told inside the engine's callback");
        told.add(text);
      };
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
    h.start([&] {
      return run_page_app(h, log, kPage + "/first", app, [asked](WindowDesc& d) { d.dev_tools = asked; });
    });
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

TEST(Win32WebView, ABusyPageIsLeftAloneAndOnlyOneThatStaysUnresponsivePastTheThresholdIsReloaded) {
  using namespace std::chrono_literals;
  FirstPage p;
  auto& clock = p.clock();
  const std::string reload = "reload " + kPage + "/first";
  // The engine's report, repeated every few seconds while the page is busy.
  auto report = [&] {
    standin_check(standin_process_failed(1), "a report");
    return settle(p.h, *p.app);
  };

  // Busy, then answering again before the threshold: nothing is lost.
  ASSERT_TRUE(report());
  clock.advance(Wv2View::kUnresponsiveLimit - 1s);
  ASSERT_TRUE(report());
  EXPECT_EQ(standin_count(reload), 0);
  standin_check(standin_page_answers(), "the page's answer");
  ASSERT_TRUE(p.h.wait_until([] { return standin_count("page-answered") == 1; }));
  ASSERT_TRUE(settle(p.h, *p.app));

  // A new stall counts from its own first report.
  clock.advance(Wv2View::kUnresponsiveLimit);
  ASSERT_TRUE(report());
  EXPECT_EQ(standin_count(reload), 0);
  clock.advance(Wv2View::kUnresponsiveLimit + 1s);
  ASSERT_TRUE(report());
  EXPECT_TRUE(p.h.wait_until([&] { return standin_count(reload) == 1; }));

  // A frame whose process ended shows the engine's error page: the page is
  // loaded again.
  standin_check(standin_process_failed(3), "a frame's crash");
  EXPECT_TRUE(p.h.wait_until([&] { return standin_count(reload) == 2; }));
  p.quit();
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

TEST(Win32WebView, TheEngineIsToldWhereTheWindowIsAndWhetherItIsSeen) {
  FirstPage p;
  auto window = p.app->get_window("main");
  ASSERT_TRUE(window);
  auto visible_lines = [] {
    auto lines = standin_lines();
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [](const auto& l) { return l.starts_with("visible "); });
    return out;
  };
  // Made hidden; shown, minimised, restored, hidden in the tray, shown.
  std::vector<std::string> expected{"visible 0"};
  const std::pair<std::function<Result<void>()>, const char*> steps[] = {
      {[&] { return window->show(); }, "visible 1"},       {[&] { return window->minimize(); }, "visible 0"},
      {[&] { return window->unminimize(); }, "visible 1"}, {[&] { return window->hide(); }, "visible 0"},
      {[&] { return window->show(); }, "visible 1"},
  };
  for (const auto& [step, line] : steps) {
    ASSERT_TRUE(step().ok());
    expected.push_back(line);
    EXPECT_TRUE(p.h.wait_until([&] { return visible_lines() == expected; })) << line;
  }
  EXPECT_EQ(visible_lines(), expected);

  const long before = standin_count("parent-moved");
  HWND hwnd = window_handle(*window);
  RECT r{};
  GetWindowRect(hwnd, &r);
  for (int i = 1; i <= 2; ++i) {
    SetWindowPos(hwnd, nullptr, r.left + 40 * i, r.top + 30 * i, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(p.h.wait_until([&] { return standin_count("parent-moved") >= before + i; })) << "move " << i;
  }
  p.quit();
}

TEST(Win32WebView, ARuntimeWithoutNonClientRegionsIsNamedOnce) {
  Win32Harness h;
  ASSERT_EQ(standin_fault("no-settings9"), 0);
  conformance::Log log;
  auto app = std::make_shared<App>();
  ::testing::internal::CaptureStderr();
  h.start([&] {
    return run_page_app(h, log, kPage + "/first", app, [](WindowDesc& d) {
      d.drag_strip = DragStrip{28, 138, "#bar"};
    });
  });
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /first"); }));
  // A view made again says nothing new.
  standin_check(standin_process_failed(2), "the browser process's end");
  ASSERT_TRUE(h.wait_until([] { return standin_count("controller-created") == 2; }));
  ASSERT_TRUE(settle(h, *app));
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string line = "[shell] web view: this runtime cannot move the window from the page's title bar";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << said;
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
  ASSERT_TRUE(h.wait_until([&] { return log.contains("popup " + kPage + "/framed script of a frame"); }));
  standin_check(standin_page_navigate((kPage + "/after").c_str()), "a navigation");
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /after"); }));
  EXPECT_EQ(log.get(),
            (std::vector<std::string>{
                "navigate /first", "finished /first", "navigate /__reserved__/other",
                "popup " + kPage + "/clicked gesture", "popup " + kPage + "/scripted script",
                "popup " + kPage + "/framed script of a frame", "navigate /after", "finished /after"}));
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

TEST(Win32WebView, CookieFieldsTheEngineDoesNotGiveAreLeftOutNotTakenFromTheFieldBefore) {
  FirstPage p;
  standin_check(standin_page_set_cookie("sid", "v1"), "a cookie");
  ASSERT_TRUE(p.h.wait_until([] { return standin_count("cookie-add sid contract.test /") == 1; }));

  ASSERT_EQ(standin_fault("cookie-getters-fail"), 0);
  auto listed = on_worker(p.h, *p.app, [](WebView& v) { return v.cookies(); });
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const Cookie& c = listed->front();
  EXPECT_EQ(c.name, "sid");
  EXPECT_EQ(c.value, "");
  EXPECT_EQ(c.domain, std::nullopt);
  EXPECT_EQ(c.path, std::nullopt);
  ASSERT_EQ(standin_fault(nullptr), 0);
  p.quit();
}

TEST(Win32WebView, OnlyHowADownloadEndsDecidesItsReportNotAnInterruptionTheEngineCanResume) {
  const struct {
    int how;  // standin_page_download
    const char* reported;
    long resumed;  // times the engine went on with it
  } cases[] = {
      {0, "download saved body", 0},
      {1, "download failed", 0},
      {2, "download saved body", 1},  // the host resumes it
      {3, "download saved body", 1},  // the engine resumes it itself
      {4, "download failed", Wv2View::kDownloadResumes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    FirstPage p;
    const std::string url = kPage + "/files/report-" + std::to_string(c.how) + ".txt";
    standin_serve(url.c_str(), "", "body", 4);
    standin_check(standin_page_download(url.c_str(), c.how), "a download");
    ASSERT_TRUE(p.h.wait_until([&] { return p.log.contains(c.reported); }));
    // Anything reported after the end would come before this page is in.
    standin_check(standin_page_navigate((kPage + "/after").c_str()), "a navigation");
    ASSERT_TRUE(p.h.wait_until([&] { return p.log.contains("finished /after"); }));
    auto seen = p.log.get();
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(), [](const auto& l) { return l.starts_with("download "); }), 1);
    auto lines = standin_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.starts_with("download-resumed "); }),
              c.resumed);
    p.quit();
  }
}

TEST(Win32WebView, AWaitForAnEngineCallThatNeverCompletesEndsAtItsBound) {
  const struct {
    const char* fault;
    const char* call;  // as the stand-in logs it
    Duration bound;
    std::function<Result<void>(WebView&)> wait;
    const char* error;
  } cases[] = {
      {"cookies-hang", "get-cookies", Wv2View::kCookiesLimit,
       [](WebView& v) -> Result<void> {
         auto r = v.cookies();
         return r ? success() : Result<void>(r.error_value());
       },
       "cookies(): the engine did not answer within 10 s"},
      {"clear-hang", "clear-browsing-data all", Wv2View::kClearLimit,
       [](WebView& v) { return v.clear_all_browsing_data(); },
       "clear_all_browsing_data: the engine did not answer within 15 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    FirstPage p;
    auto& clock = p.clock();
    ASSERT_EQ(standin_fault(c.fault), 0);

    auto r = p.app->spawn("waiter", [a = *p.app, &c, &log = p.log] {
      auto got = c.wait(*a.get_window("main")->webview());
      log.add(got ? "answered" : got.error());
    });
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(p.h.wait_until([&] { return standin_count(std::string("never-answered ") + c.call) == 1; }));
    clock.advance(c.bound - std::chrono::seconds(1));
    Sleep(200);
    EXPECT_FALSE(p.log.contains(c.error)) << "ended before its bound";
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(p.h.wait_until([&] { return p.log.contains(c.error); }));
    ASSERT_EQ(standin_fault(nullptr), 0);
    p.quit();
  }
}

}  // namespace
}  // namespace shell::win32::testing
