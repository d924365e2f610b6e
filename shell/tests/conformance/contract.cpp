/*
 * Checks the platform layer's contract with parameterised cases, each of which builds an app on
 * the harness's backend and watches it as a program would. The harness runs the app on its own UI
 * thread while the test thread waits for a condition that hooks or workers make true, then
 * compares what they recorded. Shared results sit behind a mutex or in atomics, since they are
 * written on one thread and read on another. Each case ends by checking the exit code, and cases
 * that need a page are skipped on a backend without a web view.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "conformance.hpp"
#include "shell/channel.hpp"

namespace shell::conformance {
namespace {

using namespace std::chrono_literals;

AppContext contract_context() {
  AppContext ctx;
  ctx.product_name = "Contract";
  ctx.version = "1.0.0";
  ctx.identifier = "test.shell.contract";
  return ctx;
}

// Builds and runs an app with one window "main" on `first_url`, its hooks
// writing to `log`.
int run_window_app(Harness& h, Log& log, const std::string& first_url, std::shared_ptr<App> out,
                   std::function<bool(const Url&)> allow = nullptr, DownloadHook on_download = nullptr) {
  Builder builder(h.backend());
  // The App handle is first available inside setup, so it is copied to `out` there. The test
  // thread may use it once Harness::start has returned, which happens after setup has run.
  builder.setup([&log, first_url, out, allow, on_download](App& app) -> Result<void> {
    *out = app;
    WindowDesc desc;
    desc.label = "main";
    desc.url = WindowUrl::external(first_url);
    desc.title = "Contract";
    desc.visible = false;
    // The return value decides whether the load goes on, and a null `allow` accepts every address.
    // Just the path is logged, so the expected lines do not depend on the backend's test origin: a
    // refused page gives "cancel /blocked".
    desc.on_navigation = [&log, allow](const Url& url) {
      bool ok = !allow || allow(url);
      log.add((ok ? "navigate " : "cancel ") + url.path());
      return ok;
    };
    // An address that does not parse is logged whole, so the event still leaves a line.
    desc.on_page_load = [&log](std::shared_ptr<WebView>, const PageLoadEvent& e) {
      auto url = Url::parse(e.url);
      log.add(std::string(e.phase == PageLoadPhase::started ? "started " : "finished ") +
              (url ? url->path() : e.url));
    };
    desc.on_new_window = [&log](const NewWindowRequest& r) { log.add("popup " + r.url); };
    desc.on_download = on_download;
    auto w = app.create_window(std::move(desc));
    if (!w) return w.error_value();
    return success();
  });
  auto built = builder.build(contract_context());
  // None of the cases expects 101, so a failed build shows up as a wrong exit code.
  if (!built) return 101;
  // The handler ignores every event and so never prevents an exit: the first exit request ends the
  // app.
  return built->run([](App&, RunEvent&) {});
}

TEST_P(BackendContract, ExitCodeComesBackFromRun) {
  std::vector<std::optional<int>> requested;
  std::mutex mu;
  harness->start([&] {
    Builder builder(harness->backend());
    builder.setup([](App& app) -> Result<void> {
      // The exit is requested on a worker, so the code has to cross to the UI thread, appear in
      // the exit_requested event and come back as the result of run.
      auto r = app.spawn("exiter", [app] { app.exit(7); });
      return r;
    });
    auto built = builder.build(contract_context());
    if (!built) return 101;
    return built->run([&](App&, RunEvent& e) {
      if (e.kind == RunEvent::Kind::exit_requested) {
        std::lock_guard lock(mu);
        requested.push_back(e.code);
      }
    });
  });
  EXPECT_EQ(harness->wait_exit(), 7);
  std::lock_guard lock(mu);
  // One call to exit must raise exactly one request, and that request carries the same code that
  // run returns.
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0], 7);
}

TEST_P(BackendContract, PreventedExitKeepsTheLoopRunningUntilTheNextRequest) {
  std::atomic<int> requests{0};
  harness->start([&] {
    Builder builder(harness->backend());
    builder.setup([](App& app) -> Result<void> {
      return app.spawn("exiter", [app] {
        app.exit(3);
        // The pause separates the two requests, giving the loop time to handle and prevent the
        // first before the second arrives.
        app.clock()->sleep_for(100ms);
        app.exit(4);
      });
    });
    auto built = builder.build(contract_context());
    if (!built) return 101;
    return built->run([&](App&, RunEvent& e) {
      // fetch_add returns the count before the addition, so only the first request sees 0 and is
      // prevented. The second passes, and the app ends with 4, not 3.
      if (e.kind == RunEvent::Kind::exit_requested && requests.fetch_add(1) == 0) e.prevent_exit();
    });
  });
  ASSERT_TRUE(harness->wait_until([&] { return requests.load() >= 2; }));
  EXPECT_EQ(harness->wait_exit(), 4);
}

TEST_P(BackendContract, PostsFromManyThreadsRunOnTheUiThreadInOrder) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 50;
  std::mutex mu;
  // Posts are kept per posting thread because the contract orders them only within one thread;
  // posts of different threads may interleave freely.
  std::map<int, std::vector<int>> seen;
  std::atomic<int> off_ui{0};
  std::atomic<int> done{0};
  auto app = std::make_shared<App>();
  harness->start([&] {
    Builder builder(harness->backend());
    builder.setup([&, app](App& a) -> Result<void> {
      *app = a;
      for (int t = 0; t < kThreads; ++t) {
        auto r = a.spawn("poster", [&, a, t] {
          for (int i = 0; i < kPosts; ++i) {
            auto posted = a.run_on_main_thread([&, a, t, i] {
              if (!a.on_main_thread()) off_ui.fetch_add(1);
              std::lock_guard lock(mu);
              seen[t].push_back(i);
              // Counted after the push, so once the total reaches 4 * 50 = 200 each list is
              // complete.
              done.fetch_add(1);
            });
            // A refused post stops this poster. The total then stays below 200 and the wait in the
            // test fails.
            if (!posted) return;
          }
        });
        if (!r) return r;
      }
      return success();
    });
    auto built = builder.build(contract_context());
    if (!built) return 101;
    return built->run([](App&, RunEvent&) {});
  });
  ASSERT_TRUE(harness->wait_until([&] { return done.load() == kThreads * kPosts; }));
  EXPECT_EQ(off_ui.load(), 0);
  std::lock_guard lock(mu);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected(kPosts);
    for (int i = 0; i < kPosts; ++i) expected[i] = i;
    EXPECT_EQ(seen[t], expected) << "thread " << t;
  }
  app->exit(0);
  EXPECT_EQ(harness->wait_exit(), 0);
}

TEST_P(BackendContract, NavigationHookRunsBeforeEachLoadAndCanCancelIt) {
  SKIP_WITHOUT_WEB_VIEW();
  Log log;
  auto app = std::make_shared<App>();
  harness->start([&] {
    return run_window_app(*harness, log, harness->page_url("/first"), app,
                          [](const Url& u) { return u.path() != "/blocked"; });
  });
  ASSERT_TRUE(harness->wait_until([&] { return log.contains("finished /first"); }));

  // One at a time: an engine drops a page's navigation that a newer one
  // replaces before it starts.
  harness->page_navigate("main", harness->page_url("/blocked"));
  ASSERT_TRUE(harness->wait_until([&] { return log.contains("cancel /blocked"); }));
  harness->page_navigate("main", harness->page_url("/second"));
  ASSERT_TRUE(harness->wait_until([&] { return log.contains("finished /second"); }));

  // The program navigates too, from a worker thread.
  auto r = app->spawn("navigator", [a = *app, url = harness->page_url("/third")] {
    auto w = a.get_window("main");
    // The result is dropped because the test waits for the "finished /third" line, which shows
    // whether the navigation worked.
    if (w) (void)w->webview()->navigate(*Url::parse(url));
  });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(harness->wait_until([&] { return log.contains("finished /third"); }));

  // The whole log is compared, so order counts as well as presence. Each allowed page gives
  // navigate, started, finished in that order, while the blocked one leaves its cancel line and no
  // load events.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"navigate /first", "started /first", "finished /first",
                                                 "cancel /blocked", "navigate /second", "started /second",
                                                 "finished /second", "navigate /third", "started /third",
                                                 "finished /third"}));
  app->exit(0);
  EXPECT_EQ(harness->wait_exit(), 0);
}

TEST_P(BackendContract, PopupsReachTheHookAndNeverOpenAWindow) {
  SKIP_WITHOUT_WEB_VIEW();
  Log log;
  auto app = std::make_shared<App>();
  harness->start([&] { return run_window_app(*harness, log, harness->page_url("/first"), app); });
  ASSERT_TRUE(harness->wait_until([&] { return log.contains("finished /first"); }));

  // The pop-up hook logs the full address, unlike the navigation hook, so the expected line needs
  // the full address too.
  auto target = harness->page_url("/popup");
  harness->page_open_popup("main", target);
  ASSERT_TRUE(harness->wait_until([&] { return log.contains("popup " + target); }));
  // The one window left is "main". The pop-up must also not have loaded in place of the current
  // page.
  EXPECT_EQ(app->windows().size(), 1u);
  EXPECT_FALSE(log.contains("started /popup"));
  app->exit(0);
  EXPECT_EQ(harness->wait_exit(), 0);
}

// What the cookie worker hands to the test, guarded by the test's mutex. When `failure` is set the
// lists stay empty, so the test checks it before comparing them.
struct CookieOutcome {
  std::vector<std::string> after_add;
  std::vector<std::string> after_update;
  std::vector<std::string> after_delete;
  std::vector<std::string> after_clear;
  std::string failure;
  bool done = false;
};

// Flattens a cookie to one comparable line, such as "alpha=1;<domain>;/;secure;lax;expires". A
// missing domain, path or same-site value shows as "?", whereas a missing secure or http-only flag
// reads the same as false.
std::string describe(const Cookie& c) {
  std::string same_site = "?";
  if (c.same_site) {
    same_site = *c.same_site == SameSite::lax ? "lax" : *c.same_site == SameSite::strict ? "strict" : "none";
  }
  return c.name + "=" + c.value + ";" + c.domain.value_or("?") + ";" + c.path.value_or("?") +
         (c.secure.value_or(false) ? ";secure" : "") + (c.http_only.value_or(false) ? ";httponly" : "") +
         ";" + same_site + (c.expires ? ";expires" : ";session");
}

TEST_P(BackendContract, CookiesAreAddedListedUpdatedDeletedAndCleared) {
  SKIP_WITHOUT_WEB_VIEW();
  Log log;
  auto app = std::make_shared<App>();
  harness->start([&] { return run_window_app(*harness, log, harness->page_url("/first"), app); });
  ASSERT_TRUE(harness->wait_until([&] { return log.contains("finished /first"); }));

  const std::string domain = harness->cookie_domain();
  auto outcome = std::make_shared<CookieOutcome>();
  std::mutex mu;
  // These steps run on a worker because `add` blocks until a posted closure has answered.
  auto r = app->spawn("cookies", [a = *app, domain, outcome, &mu] {
    auto webview = a.get_window("main")->webview();
    // Builds and stores one cookie through the native interfaces. Three things can fail and each
    // returns its own error: the post, the wait for an answer, and the native steps, whose result
    // travels back through the one-shot channel.
    auto add = [&](std::string name, std::string value, bool http_only, SameSite same_site) -> Result<void> {
      auto [tx, rx] = one_shot<Result<void>>(a.clock());
      auto sender = std::make_shared<OneShotSender<Result<void>>>(std::move(tx));
      // Captured by copy because `add` may give up after 20 s and return before this closure runs;
      // references to its arguments would then dangle.
      auto posted = webview->with_native([=](NativeWebView& native) {
        auto run = [&]() -> Result<void> {
          if (auto c = native.core(); !c) return c;
          if (auto c = native.cookie_interface(); !c) return c;
          auto manager = native.cookie_manager();
          if (!manager) return manager.error_value();
          auto cookie = (*manager)->create_cookie(name, value, domain, "/");
          if (!cookie) return cookie.error_value();
          // One day is 86400 s. Having an expiry makes this a persistent cookie, which describe()
          // marks with "expires" instead of "session".
          double in_a_day = static_cast<double>(unix_seconds(a.clock()->now()) + 86400);
          if (auto s = (*cookie)->set_expires(in_a_day); !s) return s;
          if (auto s = (*cookie)->set_http_only(http_only); !s) return s;
          if (auto s = (*cookie)->set_secure(true); !s) return s;
          if (auto s = (*cookie)->set_same_site(same_site); !s) return s;
          return (*manager)->add_or_update_cookie(**cookie);
        };
        // `run` gathers the early returns above into one result, so a single send reports success
        // or the first step that failed.
        sender->send(run());
      });
      if (!posted) return posted;
      auto answer = rx.recv_for(std::chrono::seconds(20));
      if (!answer) return Result<void>(answer.error_value());
      return std::move(answer).value();
    };
    auto list = [&]() {
      std::vector<std::string> out;
      auto cookies = webview->cookies();
      if (!cookies) {
        // A failed listing becomes an entry of its own, so it shows up in the comparison instead
        // of looking like an empty store.
        out.push_back("error: " + cookies.error());
        return out;
      }
      for (const auto& c : *cookies) out.push_back(describe(c));
      // Sorted so that the comparison does not depend on the order in which the engine lists
      // cookies.
      std::sort(out.begin(), out.end());
      return out;
    };
    auto fail = [&](const std::string& what) {
      std::lock_guard lock(mu);
      outcome->failure = what;
      outcome->done = true;
    };
    if (auto s = add("alpha", "1", false, SameSite::lax); !s) return fail("add alpha: " + s.error());
    if (auto s = add("beta", "2", true, SameSite::strict); !s) return fail("add beta: " + s.error());
    auto after_add = list();
    // Name, domain and path match the first "alpha", so this must replace its value and not add a
    // third cookie.
    if (auto s = add("alpha", "3", false, SameSite::lax); !s) return fail("update alpha: " + s.error());
    auto after_update = list();
    // The cookie to delete is taken from the listing, so it carries the domain and path that the
    // engine itself reports.
    Cookie alpha;
    alpha.name = "alpha";
    auto all = webview->cookies();
    if (!all) return fail("list: " + all.error());
    for (const auto& c : *all) {
      if (c.name == "alpha") alpha = c;
    }
    if (auto s = webview->delete_cookie(alpha); !s) return fail("delete: " + s.error());
    auto after_delete = list();
    if (auto s = webview->clear_all_browsing_data(); !s) return fail("clear: " + s.error());
    auto after_clear = list();
    // The lists and `done` are published under one lock, so a test that sees `done` sees all four
    // lists.
    std::lock_guard lock(mu);
    outcome->after_add = after_add;
    outcome->after_update = after_update;
    outcome->after_delete = after_delete;
    outcome->after_clear = after_clear;
    outcome->done = true;
  });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(harness->wait_until([&] {
    std::lock_guard lock(mu);
    return outcome->done;
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(outcome->failure, "");
  // Mirrors the field order of describe(). The two cookies differ after "secure": alpha goes on
  // with ";lax;expires" and beta with ";httponly;strict;expires".
  const std::string tail = ";" + domain + ";/;secure";
  const std::string alpha_tail = tail + ";lax;expires";
  const std::string beta_tail = tail + ";httponly;strict;expires";
  EXPECT_EQ(outcome->after_add, (std::vector<std::string>{"alpha=1" + alpha_tail, "beta=2" + beta_tail}));
  EXPECT_EQ(outcome->after_update, (std::vector<std::string>{"alpha=3" + alpha_tail, "beta=2" + beta_tail}));
  EXPECT_EQ(outcome->after_delete, (std::vector<std::string>{"beta=2" + beta_tail}));
  EXPECT_EQ(outcome->after_clear, std::vector<std::string>{});
  app->exit(0);
  EXPECT_EQ(harness->wait_exit(), 0);
}

// Lists the view's cookies from a worker until `until` holds for them (the
// engine stores a page's cookie asynchronously).
std::vector<Cookie> cookies_when(Harness& h, const App& app,
                                 const std::function<bool(const std::vector<Cookie>&)>& until) {
  // The worker writes to these locals by reference, so the function waits for its result before
  // returning. It tries at most 100 times with 100 ms between tries, about 10 s on the app's
  // clock, and then hands back the last list even if `until` never held. Callers must therefore
  // check the result themselves.
  std::mutex mu;
  std::optional<std::vector<Cookie>> seen;
  auto r = app.spawn("lister", [&, app] {
    std::vector<Cookie> last;
    for (int i = 0; i < 100; ++i) {
      auto listed = app.get_window("main")->webview()->cookies();
      // A listing that fails keeps the previous list and is tried again.
      if (listed) last = *listed;
      if (listed && until(last)) break;
      app.clock()->sleep_for(100ms);
    }
    std::lock_guard lock(mu);
    seen = last;
  });
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(h.wait_until([&] {
    std::lock_guard lock(mu);
    return seen.has_value();
  }));
  std::lock_guard lock(mu);
  return seen.value_or(std::vector<Cookie>{});
}

TEST_P(BackendContract, CookiesThatThePageSetsAreListedAndDeleted) {
  SKIP_WITHOUT_WEB_VIEW();
  Log log;
  auto app = std::make_shared<App>();
  harness->start([&] { return run_window_app(*harness, log, harness->page_url("/first"), app); });
  ASSERT_TRUE(harness->wait_until([&] { return log.contains("finished /first"); }));

  harness->page_set_cookie("main", "fromPage", "42");
  auto has = [](const std::vector<Cookie>& cs) {
    return std::any_of(cs.begin(), cs.end(), [](const Cookie& c) { return c.name == "fromPage"; });
  };
  auto listed = cookies_when(*harness, *app, has);
  ASSERT_TRUE(has(listed));
  auto it = std::find_if(listed.begin(), listed.end(), [](const Cookie& c) { return c.name == "fromPage"; });
  EXPECT_EQ(it->value, "42");
  EXPECT_EQ(it->path, "/");
  EXPECT_FALSE(it->expires.has_value()) << "a cookie without expiry is a session cookie";
  // The first character is cut off and the rest searched for, so with a cookie domain of ".a.test"
  // both "a.test" and ".a.test" are accepted.
  EXPECT_NE(it->domain.value_or("").find(harness->cookie_domain().substr(1)), std::string::npos);

  // Deleted by name, domain and path, as listed.
  Cookie target;
  target.name = it->name;
  target.domain = it->domain;
  target.path = it->path;
  // 0 means no answer yet. The worker stores 1 or -1, so the wait also ends when the deletion
  // fails, and the check after it tells the two apart.
  std::atomic<int> deleted{0};
  auto r = app->spawn("deleter", [a = *app, target, &deleted] {
    deleted = a.get_window("main")->webview()->delete_cookie(target) ? 1 : -1;
  });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(harness->wait_until([&] { return deleted.load() != 0; }));
  EXPECT_EQ(deleted.load(), 1);
  // The condition is reversed here: polling goes on until the cookie is gone. If it never goes,
  // the last list still holds it and the expectation fails.
  EXPECT_FALSE(has(cookies_when(*harness, *app, [&](const std::vector<Cookie>& cs) { return !has(cs); })));
  app->exit(0);
  EXPECT_EQ(harness->wait_exit(), 0);
}

TEST_P(BackendContract, DownloadsGoWhereTheHookSaysAndReportTheirEnd) {
  SKIP_WITHOUT_WEB_VIEW();
  namespace fs = std::filesystem;
  Log log;
  auto app = std::make_shared<App>();
  // The process id keeps test runs that overlap on one machine from sharing a file.
  const fs::path chosen =
      fs::temp_directory_path() / ("vt-contract-" + std::to_string(::getpid()) + "-report.txt");
  // The program pairs a download's two events by their id.
  auto requested_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Called twice for one download. At the request it logs the suggested file name before
  // overwriting the destination with `chosen`, and returning true lets the download proceed. At
  // the end it logs the outcome, with "-" when no path is given, and compares the id with the
  // stored one.
  DownloadHook hook = [&log, chosen, requested_id](std::shared_ptr<WebView>, DownloadEvent& e) {
    if (e.kind == DownloadEvent::Kind::requested) {
      log.add("requested " + e.destination.filename().string() + " from " + Url::parse(e.url)->path());
      log.add(e.id != 0 ? "requested with an id" : "requested without an id");
      requested_id->store(e.id);
      e.destination = chosen;
      return true;
    }
    log.add(std::string("finished ") + (e.success ? "ok " : "failed ") + (e.path ? e.path->string() : "-"));
    log.add(e.id == requested_id->load() ? "finished with its id" : "finished with another id");
    return true;
  };
  harness->start(
      [&] { return run_window_app(*harness, log, harness->page_url("/first"), app, nullptr, hook); });
  ASSERT_TRUE(harness->wait_until([&] { return log.contains("finished /first"); }));

  harness->page_download("main", harness->download_url("report.txt", "twelve bytes"));
  ASSERT_TRUE(harness->wait_until([&] {
    for (const auto& line : log.get()) {
      // Only a line that begins with the prefix counts, so the page's "finished /first" does not
      // end the wait. A failed download does end it, and the checks below then report the failure
      // without a time-out.
      if (line.rfind("finished ok", 0) == 0 || line.rfind("finished failed", 0) == 0) return true;
    }
    return false;
  }));
  auto lines = log.get();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "requested report.txt from /files/report.txt"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "finished ok " + chosen.string()), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "requested with an id"), lines.end());
  // The hook adds this line after "finished ok", under a separate lock, so the snapshot in `lines`
  // may have been taken between the two. Waiting on the live log closes that gap.
  EXPECT_TRUE(harness->wait_until([&] { return log.contains("finished with its id"); }));
  if (harness->writes_files()) {
    std::ifstream in(chosen);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "twelve bytes");
  }
  // With an error code, remove does not throw, and a file that was never written is no problem for
  // a backend that merely reports downloads.
  std::error_code ec;
  fs::remove(chosen, ec);
  app->exit(0);
  EXPECT_EQ(harness->wait_exit(), 0);
}

}  // namespace
}  // namespace shell::conformance
