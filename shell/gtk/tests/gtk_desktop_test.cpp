// What only a real desktop shows: the native drag of the page's title bar,
// close requests from the window manager, and a crashed web process. Driven
// from outside with xdotool, as a user would.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "desktop_tools.hpp"
#include "gtk_harness.hpp"
#include "ostrum/downloads.hpp"

namespace shell::conformance {
namespace {

// A press that reaches the page becomes a navigation, which the hook can log: a press at 780,12
// gives "navigate /seen-780-12". A press taken by the native drag leaves no such line.
const char* kBarPage =
    "<!DOCTYPE html><html><head><title>bar</title><style>"
    "html,body{margin:0;height:100%}#bar{position:fixed;top:0;left:0;right:0;height:28px;background:#333}"
    "</style></head><body><div id='bar'></div><script>"
    "document.addEventListener('mousedown', function (e) {"
    "  location.href = '/seen-' + Math.round(e.clientX) + '-' + Math.round(e.clientY);"
    "});</script></body></html>";

// Opens the harness's server to the tests, so that they can add pages and read which requests came
// in.
struct TestHarness : GtkHarness {
  LocalServer& server() { return server_; }
};

class Desktop : public ::testing::Test {
 protected:
  TestHarness h;
  Log log;
  std::shared_ptr<App> app = std::make_shared<App>();

  void start(const std::string& title, std::function<void(WindowEvent&)> on_event = nullptr) {
    server().serve("/bar", ok(kBarPage));
    const std::string first = h.page_url("/bar");
    h.start([&, title, first, on_event] {
      Builder builder(h.backend());
      builder.setup([&, title, first](App& a) -> Result<void> {
        *app = a;
        WindowDesc desc;
        desc.label = "main";
        desc.url = WindowUrl::external(first);
        desc.title = title;
        desc.width = 800;
        desc.height = 600;
        desc.decorations = false;
        desc.drag_strip = DragStrip{28, 4 * 46, "#bar"};
        desc.reserved_path = "/__reserved__/";
        desc.on_navigation = [&](const Url& url) {
          log.add("navigate " + url.path());
          return url.path() != "/refused";
        };
        desc.on_page_load = [&](std::shared_ptr<WebView>, const PageLoadEvent& e) {
          auto url = Url::parse(e.url);
          log.add(std::string(e.phase == PageLoadPhase::started ? "started " : "finished ") +
                  (url ? url->path() : e.url));
        };
        desc.on_new_window = [&](const NewWindowRequest& r) {
          auto url = Url::parse(r.url);
          log.add("popup " + (url ? url->path() : r.url) +
                  (r.user_gesture ? " by the user" : " by a script"));
        };
        auto w = a.create_window(std::move(desc));
        if (!w) return w.error_value();
        return success();
      });
      builder.on_window_event([&, on_event](App&, std::shared_ptr<Window>, WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::close_requested) log.add("close requested");
        if (on_event) on_event(e);
      });
      auto built = builder.build(AppContext{"Desktop test", "1.0.0", "test.shell.desktop"});
      if (!built) return 101;
      return built->run([](App&, RunEvent&) {});
    });
    ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /bar"); }));
  }

  // The mapped X window with this exact title.
  std::string window_id(const std::string& title) {
    // The command waits until a visible window matches, so the window has to be shown first. The
    // title is used as a pattern inside single quotes and must hold no quote or pattern signs; if
    // several windows match, the last one is taken.
    auto out = run("xdotool search --sync --onlyvisible --name '^" + title + "$' | tail -n 1");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // The line end has been stripped because the id is pasted into the middle of further shell
    // commands.
    return out;
  }

  LocalServer& server() { return h.server(); }

  // Drags the bar's filler by (dx, dy), in two moves, and checks that the
  // window followed.
  void drag_bar(const std::string& id, int dx, int dy) {
    auto before = geometry(id);
    run("xdotool mousemove --window " + id +
        " 120 12 mousedown 1 sleep 0.1 mousemove_relative -- 40 30 sleep 0.1 mousemove_relative -- " +
        std::to_string(dx - 40) + " " + std::to_string(dy - 30) + " sleep 0.2 mouseup 1 sleep 0.3");
    auto after = geometry(id);
    EXPECT_NEAR(after.x - before.x, dx, 12);
    EXPECT_NEAR(after.y - before.y, dy, 12);
  }

  bool seen_by_page() {
    for (const auto& line : log.get()) {
      // Searching backwards from position 0 can match only at the start, so this is a test for the
      // prefix.
      if (line.rfind("navigate /seen-", 0) == 0) return true;
    }
    return false;
  }

  void TearDown() override {
    // The app handle is still empty if setup never ran, and then there is nothing to ask to exit.
    if (app->valid()) app->exit(0);
    EXPECT_EQ(h.wait_exit(), 0);
  }
};

TEST_F(Desktop, TheBarsFillerMovesTheWindowAndADoubleClickMaximisesIt) {
  start("Drag test");
  auto window = app->get_window("main");
  ASSERT_TRUE(window->show());
  auto id = window_id("Drag test");
  ASSERT_FALSE(id.empty());
  // The engine has to have parsed the page before the strip counts.
  std::this_thread::sleep_for(500ms);

  drag_bar(id, 150, 100);
  EXPECT_FALSE(seen_by_page()) << "a press on the filler never reaches the page";

  run("xdotool mousemove --window " + id + " 120 12 click --repeat 2 --delay 60 1");
  ASSERT_TRUE(h.wait_until([&] {
    auto m = window->is_maximized();
    return m && *m;
  }));
  EXPECT_FALSE(seen_by_page());

  // The buttons at the right end belong to the page.
  std::this_thread::sleep_for(300ms);
  auto full = geometry(id);
  run("xdotool mousemove --window " + id + " " + std::to_string(full.width - 20) + " 12 click 1");
  ASSERT_TRUE(h.wait_until([&] { return seen_by_page(); }));
}

std::string self_navigating_frame(const std::string& target);

TEST_F(Desktop, ARefusedOrReservedNavigationLeavesThePageAndItsBarAsTheyWere) {
  server().serve("/refused", ok(page("/refused")));
  server().serve("/__reserved__/close", ok(page("reserved")));
  server().serve("/frame-reserved", ok(self_navigating_frame("/__reserved__/close")));
  start("Refusal test");
  auto window = app->get_window("main");
  ASSERT_TRUE(window->show());
  auto id = window_id("Refusal test");
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(500ms);
  auto eval = [&](const std::string& script) { ASSERT_TRUE(window->webview()->eval(script)); };

  eval("location.href = '/refused';");
  ASSERT_TRUE(h.wait_until([&] { return log.contains("navigate /refused"); }));
  eval("location.href = '/__reserved__/close';");
  eval("var f = document.createElement('iframe'); f.src = '/frame-reserved'; document.body.appendChild(f);");
  ASSERT_TRUE(h.wait_until([&] {
    for (const auto& r : server().seen()) {
      if (r.target == "/frame-reserved") return true;
    }
    return false;
  }));
  std::this_thread::sleep_for(500ms);
  for (const auto& r : server().seen())
    EXPECT_NE(r.target, "/__reserved__/close") << "a reserved path was sent";
  EXPECT_FALSE(log.contains("navigate /__reserved__/close"));
  EXPECT_FALSE(log.contains("started /refused"));

  // The bar still moves the window: the page never left.
  drag_bar(id, 100, 70);
  EXPECT_FALSE(seen_by_page()) << ::testing::PrintToString(log.get());
}

TEST_F(Desktop, AClosingWindowAsksTheWindowEventHookWhichMayKeepIt) {
  // The hook refuses each close request, so the window has to outlive the key press below.
  start("Close test", [](WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::close_requested) e.prevent_close();
  });
  auto window = app->get_window("main");
  ASSERT_TRUE(window->show());
  auto id = window_id("Close test");
  ASSERT_FALSE(id.empty());
  // The key press goes to the window manager, which asks the window to close, so this needs a
  // manager that binds alt+F4.
  run("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4");
  ASSERT_TRUE(h.wait_until([&] { return log.contains("close requested"); }));
  // The log line is written before the refusal takes effect. The pause gives a window that was
  // closed after all the time to disappear.
  std::this_thread::sleep_for(200ms);
  auto visible = window->is_visible();
  ASSERT_TRUE(visible);
  EXPECT_TRUE(*visible);
  EXPECT_NE(app->get_window("main"), nullptr);
}

// Two links to click, and frames that the test adds.
const char* kFramesPage =
    "<!DOCTYPE html><html><head><title>frames</title><style>"
    "html,body{margin:0}a{position:fixed;left:0;width:300px;height:100px;display:block;background:#ccc}"
    "</style></head><body><a id='go' href='/clicked' style='top:0'>go</a>"
    "<a id='pop' href='/popup-clicked' target='_blank' style='top:200px'>pop</a></body></html>";
// A frame that navigates itself to `target`.
std::string self_navigating_frame(const std::string& target) {
  // Dumping the target as JSON gives a quoted and escaped script string: /frame-self becomes
  // location.href = "/frame-self";.
  return "<!DOCTYPE html><html><body><script>location.href = " + json::Json(target).dump() +
         ";</script></body></html>";
}

TEST_F(Desktop, OnlyTheTopLevelFramesNavigationsReachTheNavigationHook) {
  server().serve("/frames", ok(kFramesPage));
  for (const char* path :
       {"/scripted", "/clicked", "/frame-self", "/__ostrum_win_chrome__/close", "/cn-tessera"}) {
    server().serve(path, ok(page(path)));
  }
  start("Frames test");
  auto window = app->get_window("main");
  ASSERT_TRUE(window->show());
  auto id = window_id("Frames test");
  ASSERT_FALSE(id.empty());

  // The assertion sits in a lambda without a result, so a failure there leaves only the lambda and
  // the test runs on.
  auto eval = [&](const std::string& script) { ASSERT_TRUE(window->webview()->eval(script)); };
  // A frame of the page that navigates itself to `target`.
  int frames = 0;
  // The page is put on the server while the table of rows is built; the returned step only adds
  // the iframe later. Each frame has its own address, /frame-1, /frame-2 and so on, so fetching
  // the frame itself is never counted as a request for the row's path.
  auto frame_to = [&](const std::string& target) {
    std::string path = "/frame-" + std::to_string(++frames);
    server().serve(path, ok(self_navigating_frame(target)));
    return [&, path] {
      eval("var f = document.createElement('iframe'); f.src = '" + path + "'; document.body.appendChild(f);");
    };
  };
  struct Row {
    std::string name;
    std::function<void()> act;
    std::string path;  // what the server is asked for
    bool reaches_hook;
  };
  // The China host of the service stands for any other host.
  std::string other_host = "http://localhost:" + std::to_string(server().port());
  // The click at 100,50 falls on the first link, which covers 300 by 100 pixels from the top left
  // corner.
  const std::vector<Row> rows = {
      {"top-level scripted navigation", [&] { eval("location.href = '/scripted';"); }, "/scripted", true},
      {"top-level click", [&] { run("xdotool mousemove --window " + id + " 100 50 click 1"); }, "/clicked",
       true},
      {"sub-frame self-navigation", frame_to("/frame-self"), "/frame-self", false},
      {"sub-frame to the reserved path", frame_to("/__ostrum_win_chrome__/close"),
       "/__ostrum_win_chrome__/close", false},
      {"sub-frame to the China host", frame_to(other_host + "/cn-tessera"), "/cn-tessera", false},
  };
  // Counts requests because the server's record grows over the whole test; a row looks for a rise,
  // not for mere presence.
  auto asked_for = [&](const std::string& path) {
    int n = 0;
    for (const auto& r : server().seen()) n += r.target == path;
    return n;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh page, without the frames that an earlier row added.
    ASSERT_TRUE(window->webview()->navigate(*Url::parse(h.page_url("/frames"))));
    ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /frames"); }));
    // The engine has to have laid the page out before a click lands on it.
    std::this_thread::sleep_for(300ms);
    // Clears the lines of the reload, so that what follows comes from this row's step. It also
    // keeps the next row from taking an old "finished /frames" for its own.
    log.clear();
    int before = asked_for(row.path);
    row.act();
    // The hook is asked before the engine sends the request, if at all.
    ASSERT_TRUE(h.wait_until([&] { return asked_for(row.path) > before; }));
    // For the rows that must not reach the hook no wait is needed: its line would have been
    // written before the request that has just been seen.
    if (row.reaches_hook) {
      EXPECT_TRUE(h.wait_until([&] { return log.contains("navigate " + row.path); }))
          << ::testing::PrintToString(log.get());
    } else {
      EXPECT_FALSE(log.contains("navigate " + row.path)) << ::testing::PrintToString(log.get());
    }
  }
}

TEST_F(Desktop, APopUpCarriesWhetherTheUsersClickAskedForIt) {
  server().serve("/frames", ok(kFramesPage));
  // The page's own script, at no click of the user's (a script the program
  // runs in the page counts as the user's own action).
  server().serve("/opens-popup", ok("<!DOCTYPE html><script>window.open('/popup-scripted');</script>"));
  start("Pop-up test");
  auto window = app->get_window("main");
  ASSERT_TRUE(window->show());
  auto id = window_id("Pop-up test");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(window->webview()->navigate(*Url::parse(h.page_url("/frames"))));
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /frames"); }));
  std::this_thread::sleep_for(300ms);

  // The second link starts 200 pixels down and is 100 high, so y 250 hits its middle.
  run("xdotool mousemove --window " + id + " 100 250 click 1");
  ASSERT_TRUE(h.wait_until([&] { return log.contains("popup /popup-clicked by the user"); }));
  ASSERT_TRUE(window->webview()->navigate(*Url::parse(h.page_url("/opens-popup"))));
  ASSERT_TRUE(h.wait_until([&] { return log.contains("popup /popup-scripted by a script"); }))
      << ::testing::PrintToString(log.get());
  // Adds up two yes-or-no answers; 0 means that neither pop-up was also reported with the wrong
  // origin.
  EXPECT_EQ(
      log.contains("popup /popup-clicked by a script") + log.contains("popup /popup-scripted by the user"),
      0);
  // Both pop-up requests went to the hook, and neither added a window to the app.
  EXPECT_EQ(app->windows().size(), 1u);
}

// A window app of its own for the tests below: `prepare` fills in the
// window and the context before it is built.
int run_app(GtkHarness& h, std::shared_ptr<App> out, std::function<void(WindowDesc&, AppContext&)> prepare,
            std::vector<Plugin> plugins = {}) {
  // Blocks until the app ends and returns its exit code, so it is run inside the harness's
  // start(). The defaults are set before prepare() runs, which may therefore replace them.
  AppContext context{"Desktop test", "1.0.0", "test.shell.desktop"};
  WindowDesc desc;
  desc.label = "main";
  desc.visible = false;
  prepare(desc, context);
  Builder builder(h.backend());
  for (auto& p : plugins) builder.plugin(std::move(p));
  // The lambda is mutable because it moves its own copy of the description into the window, so
  // setup can be run only once.
  builder.setup([out, desc](App& a) mutable -> Result<void> {
    *out = a;
    auto w = a.create_window(std::move(desc));
    return w ? success() : Result<void>(w.error_value());
  });
  auto built = builder.build(std::move(context));
  if (!built) return 101;
  return built->run([](App&, RunEvent&) {});
}

TEST(DesktopExit, SigtermIsAnExitRequestThatTheProgramMayHoldOff) {
  GtkHarness h;
  std::atomic<int> requests{0};
  auto app = std::make_shared<App>();
  h.start([&] {
    Builder builder(h.backend());
    builder.setup([app](App& a) -> Result<void> {
      *app = a;
      return success();
    });
    auto built = builder.build(AppContext{"Exit test", "1.0.0", "test.shell.exit"});
    if (!built) return 101;
    // A request without a code comes from outside, here from the signal. The counter gives 0 the
    // first time, and the exit is held off; it gives 1 the second time, and the exit goes ahead.
    return built->run([&](App&, RunEvent& e) {
      // The first request is held off, as the program does to save first.
      if (e.kind == RunEvent::Kind::exit_requested && !e.code && requests.fetch_add(1) == 0) e.prevent_exit();
    });
  });
  // The app runs inside the test's own process, so the signal is sent to that process.
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(h.wait_until([&] { return requests.load() == 1; }));
  // The counter rises before prevent_exit() is called. The pause lets the first request be settled
  // before the second signal arrives.
  std::this_thread::sleep_for(100ms);
  kill(getpid(), SIGTERM);
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_EQ(requests.load(), 2);
}

// Starts an app on a page whose downloads go where `destination` says, and
// downloads `name` from it; the log has "download ok" or "download failed".
void download_once(GtkHarness& h, std::shared_ptr<App> app, Log& log, const std::string& name,
                   std::function<std::filesystem::path(const DownloadEvent&)> destination) {
  h.start([&h, app, &log, destination] {
    return run_app(h, app, [&](WindowDesc& desc, AppContext&) {
      desc.url = WindowUrl::external(h.page_url("/first"));
      desc.on_page_load = [&log](std::shared_ptr<WebView>, const PageLoadEvent& e) {
        if (e.phase == PageLoadPhase::finished) log.add("finished");
      };
      desc.on_download = [&log, destination](std::shared_ptr<WebView>, DownloadEvent& e) {
        if (e.kind == DownloadEvent::Kind::requested) {
          e.destination = destination(e);
        } else {
          log.add(e.success ? "download ok" : "download failed");
        }
        return true;
      };
    });
  });
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished"); }));
  h.page_download("main", h.download_url(name, "data"));
  ASSERT_TRUE(h.wait_until([&] { return log.contains("download failed") || log.contains("download ok"); }));
}

TEST(DesktopDownload, AFolderThatCannotBeWrittenFailsTheDownloadWithALine) {
  ::testing::internal::CaptureStderr();
  GtkHarness h;
  Log log;
  auto app = std::make_shared<App>();
  // Below a plain file: no user, root included, can write there.
  const std::string blocker = std::string(::testing::TempDir()) + "vt-blocker-" + std::to_string(getpid());
  std::ofstream(blocker) << "x";
  download_once(h, app, log, "report.txt", [&](const DownloadEvent&) { return blocker + "/report.txt"; });
  EXPECT_TRUE(log.contains("download failed"));
  EXPECT_TRUE(app->get_window("main") != nullptr) << "the program keeps running";
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
  std::remove(blocker.c_str());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[shell] download of " + h.page_url("/files/report.txt") + " failed: "),
            std::string::npos)
      << err;
}

// The program's own choice of name for a name beyond the file system's
// limit: the engine writes to it plus a suffix of its own until the end.
TEST(DesktopDownload, AnOverlongNameStillDownloads) {
  GtkHarness h;
  Log log;
  auto app = std::make_shared<App>();
  download_once(h, app, log, std::string(300, 'r') + ".txt", [app](const DownloadEvent& e) {
    return ostrum::choose_download_path(*app, e.url, e.destination);
  });
  EXPECT_TRUE(log.contains("download ok"));
  std::vector<std::string> landed;
  for (const auto& e : std::filesystem::directory_iterator(app->downloads_dir().value())) {
    landed.push_back(e.path().filename());
  }
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_TRUE(landed[0].starts_with("rrrr") && landed[0].ends_with(".txt")) << landed[0];
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(DesktopPackaged, ThePackagedPagesComeFromTheProgramItself) {
  GtkHarness h;
  Log log;
  auto app = std::make_shared<App>();
  h.start([&] {
    return run_app(h, app, [&](WindowDesc& desc, AppContext& context) {
      desc.url = WindowUrl::app("index.html");
      desc.on_page_load = [&](std::shared_ptr<WebView>, const PageLoadEvent& e) {
        log.add((e.phase == PageLoadPhase::finished ? "finished " : "started ") + e.url);
      };
      // Each page sends the window on to the next by script, and the last address has no asset.
      // One start therefore covers two packaged pages and a missing one.
      context.assets["index.html"] = "<p>first</p><script>location.href = 'next.html';</script>";
      context.assets["next.html"] = "<p>next</p><script>location.href = 'missing.html';</script>";
    });
  });
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished app://localhost/missing.html"); }));
  // A page that is not packaged fails to load; the engine's error page is
  // not a load of its own.
  EXPECT_EQ(log.get(), (std::vector<std::string>{
                           "started app://localhost/index.html", "finished app://localhost/index.html",
                           "started app://localhost/next.html", "finished app://localhost/next.html",
                           "started app://localhost/missing.html", "finished app://localhost/missing.html"}));
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(DesktopScripts, InitScriptsRunInEveryFrameOrInTheTopFrameOnly) {
  TestHarness h;
  h.server().serve("/framed", ok("<p>top</p><iframe src='/child'></iframe>"));
  h.server().serve("/child", ok("<p>child</p>"));
  Log log;
  auto app = std::make_shared<App>();
  h.start([&] {
    return run_app(h, app, [&](WindowDesc& desc, AppContext&) {
      desc.url = WindowUrl::external(h.page_url("/framed"));
      desc.on_page_load = [&](std::shared_ptr<WebView>, const PageLoadEvent& e) {
        if (e.phase == PageLoadPhase::finished) log.add("finished");
      };
      // Each script leaves a cookie naming the frame it ran in, before the
      // page's own script could have run.
      const char* mark =
          "document.cookie = '%s-' + (window.top === window ? 'top' : 'sub') + '=' + "
          "document.readyState + '; path=/';";
      char all[256], top[256];
      std::snprintf(all, sizeof all, mark, "all");
      std::snprintf(top, sizeof top, mark, "only");
      // The flag limits a script to the top frame. The first script must therefore leave a cookie
      // in both frames and the second only in one.
      desc.init_scripts = {{all, false}, {top, true}};
    });
  });
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished"); }));
  std::vector<std::string> names;
  auto r = app->spawn("lister", [&, a = *app] {
    // Cookies may turn up in the listing after the load has finished, so it is repeated up to 50
    // times at 100 ms, about 5 seconds.
    for (int i = 0; i < 50; ++i) {
      auto cookies = a.get_window("main")->webview()->cookies();
      std::vector<std::string> found;
      if (cookies) {
        for (const auto& c : *cookies) found.push_back(c.name + "=" + c.value);
      }
      // The listing has no promised order, and the comparison below needs one.
      std::sort(found.begin(), found.end());
      // The last try keeps whatever was found, so that a failing comparison shows which cookies
      // were there.
      if (found.size() >= 3 || i == 49) {
        // names is written on the worker and read by the test, so both sides take the log's mutex
        // for it.
        std::lock_guard lock(log.mu);
        names = found;
        break;
      }
      a.clock()->sleep_for(100ms);
    }
    log.add("listed");
  });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(h.wait_until([&] { return log.contains("listed"); }));
  std::lock_guard lock(log.mu);
  // What matters most is the name that is absent: "only-sub" would mean that the second script had
  // run in the iframe too.
  EXPECT_EQ(names, (std::vector<std::string>{"all-sub=loading", "all-top=loading", "only-top=loading"}));
}

// The engine's cookie manager says when cookies change, so that a poll can
// skip listings that would find nothing new.
TEST(DesktopCookies, ThePagesOwnCookieMovesTheChangeCount) {
  TestHarness h;
  Log log;
  auto app = std::make_shared<App>();
  h.start([&] {
    return run_app(h, app, [&](WindowDesc& desc, AppContext&) {
      desc.url = WindowUrl::external(h.page_url("/first"));
      desc.on_page_load = [&](std::shared_ptr<WebView>, const PageLoadEvent& e) {
        if (e.phase == PageLoadPhase::finished) log.add("finished");
      };
    });
  });
  ASSERT_TRUE(h.wait_until([&] { return log.contains("finished"); }));
  auto view = app->get_window("main")->webview();
  const auto before = view->cookie_changes();
  // Checked first because an empty optional is less than any number, and the comparison below
  // would then pass without a change.
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(view->eval("document.cookie = 'set-by-page=1; path=/';"));
  EXPECT_TRUE(h.wait_until([&] { return view->cookie_changes() > before; }));
}

TEST(DesktopFacilities, AutostartIsAnXdgEntryForTheProgramWithoutArguments) {
  GtkHarness h;
  auto app = std::make_shared<App>();
  h.start([&] {
    return run_app(h, app,
                   [&](WindowDesc& desc, AppContext& context) {
                     desc.url = WindowUrl::external(h.page_url("/first"));
                     // The short name becomes the name of the entry file, desktop-test.desktop,
                     // which the path below has to match.
                     context.short_name = "desktop-test";
                   },
                   {AutostartPlugin{}});
  });
  const std::string entry = std::string(std::getenv("XDG_CONFIG_HOME")) + "/autostart/desktop-test.desktop";
  // The fallback is the opposite of what is expected, here and below, so an error fails the check
  // and cannot pass as the right answer.
  EXPECT_EQ(app->autostart_is_enabled().value_or(true), false);
  ASSERT_TRUE(app->autostart_enable());
  EXPECT_EQ(app->autostart_is_enabled().value_or(false), true);
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char exe[4096] = {};
  // readlink() writes no end mark. The buffer starts as zeros and its last byte is held back, so
  // the path is always terminated.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // The line end straight after the program's path shows that the entry passes no arguments.
  EXPECT_NE(
      text.find("[Desktop Entry]\nType=Application\nName=Desktop test\nExec=" + std::string(exe) + "\n"),
      std::string::npos)
      << text;
  ASSERT_TRUE(app->autostart_disable());
  EXPECT_EQ(app->autostart_is_enabled().value_or(true), false);
  EXPECT_FALSE(std::ifstream(entry).good());
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(DesktopFacilities, TheOpenerTakesOnlyWebAndMailAddresses) {
  GtkHarness h;
  auto app = std::make_shared<App>();
  h.start([&] {
    return run_app(
        h, app, [&](WindowDesc& desc, AppContext&) { desc.url = WindowUrl::external(h.page_url("/first")); },
        {OpenerPlugin{}});
  });
  // A local file, a script, another scheme and a text that is no address at all: each must be
  // refused with an error.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ssh://host", "not a url"}) {
    auto r = app->open_url(url);
    EXPECT_FALSE(r) << url;
  }
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

// The web processes are children of this process.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (auto* entry = readdir(proc)) {
    // Names in /proc that are not numbers turn into 0 and are skipped on the next line.
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in brackets and may itself hold spaces or brackets, so it runs from
    // the first opening to the last closing one. A process that ended in the meantime leaves the
    // text empty and is skipped.
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = text.substr(open + 1, close - open - 1);
    // Skips the bracket and the space after it: from "123 (name) S 77" the rest is "S 77", which
    // gives state S and parent 77.
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The kernel cuts process names to 15 characters, so WebKitWebProcess appears here without its
    // last letter.
    if (ppid == getpid() && comm.find("WebKitWebProces") != std::string::npos) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

TEST_F(Desktop, ACrashedWebProcessIsReloadedThreeTimesAMinuteThenOnlyByARefresh) {
  ::testing::internal::CaptureStderr();
  start("Crash test");
  // Counts finished loads of the page. start() has already waited for the first, so the count
  // begins at 1.
  auto loads = [&] {
    auto lines = log.get();
    return std::count(lines.begin(), lines.end(), "finished /bar");
  };
  auto crash = [&] {
    auto pids = web_processes();
    ASSERT_FALSE(pids.empty());
    for (pid_t pid : pids) kill(pid, SIGKILL);
  };
  for (int i = 1; i <= 3; ++i) {
    crash();
    // The counts go 2, 3, 4. Waiting for each reload also makes sure that there is a new web
    // process for the next crash to kill.
    ASSERT_TRUE(h.wait_until([&] { return loads() == 1 + i; })) << "reload " << i;
  }
  crash();
  const std::string stopped =
      "[shell] web process crashed 4 times within a minute: not reloading the page until it is refreshed";
  // Nothing is logged when a reload does not happen, so the test allows time in which one would
  // have shown up.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(loads(), 4) << "the fourth crash within a minute is not reloaded";

  // A navigation asked for by the program brings the fifth load and starts the crash count afresh,
  // which the sixth load then proves.
  ASSERT_TRUE(app->get_window("main")->webview()->navigate(*Url::parse(h.page_url("/bar"))));
  ASSERT_TRUE(h.wait_until([&] { return loads() == 5; })) << "a refresh loads the page again";
  crash();
  ASSERT_TRUE(h.wait_until([&] { return loads() == 6; })) << "and crashes are reloaded again";

  std::string err = ::testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& line) {
    std::size_t n = 0;
    // Goes on one character after each hit, so every occurrence is counted.
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    return n;
  };
  // Three reloads before the stop and one after the refresh make 4. The line about stopping
  // differs after the word "crashed" and is not counted among them.
  EXPECT_EQ(count("[shell] web process crashed: reloading the page"), 4u) << err;
  EXPECT_EQ(count(stopped), 1u) << err;
}

}  // namespace
}  // namespace shell::conformance
