// Every capturer of one changing cookie store at once — poll, save-on-auth
// workers, before-quit hook, exit worker: cookies.json always holds one
// complete set the store really held, writes never overlap, and a sign-out
// among them ends with "[]".

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "ostrum/session/capture.hpp"
#include "ostrum/session/restore.hpp"
#include "ostrum/session/sign_out.hpp"
#include "reliability_support.hpp"
#include "test_app.hpp"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using shell::headless::SimWebView;
using veltro::test::TestApp;

constexpr const char* kToken = "X-VELTRO-WEBAUTH-TOKEN";
constexpr int kPageLoads = 6;  // save-on-auth workers per poll pass

shell::Cookie cookie(std::string name, std::string domain, std::string value) {
  shell::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = "/";
  return c;
}

bool same_cookie(const shell::Cookie& a, const shell::Cookie& b) {
  return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

// What a capture would keep of the store, as a fingerprint.
std::string fingerprint_of(const std::vector<shell::Cookie>& store) {
  return ostrum::cookie_fingerprint(ostrum::convert_cookies(store, shell::TimePoint{}));
}

std::string fingerprint_of_file(const std::filesystem::path& path) {
  auto stored = ostrum::load_stored_cookies(path);
  return stored ? ostrum::cookie_fingerprint(*stored) : "<no cookies>";
}

// Real-time wait for something another thread does; false after `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit_after = 10s) {
  const auto limit = std::chrono::steady_clock::now() + limit_after;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every set the store has held.
class StoreHistory {
 public:
  void record(const std::vector<shell::Cookie>& store) {
    auto fingerprint = fingerprint_of(store);
    std::lock_guard lock(mu_);
    held_.insert(std::move(fingerprint));
  }
  bool held(const std::string& fingerprint) {
    std::lock_guard lock(mu_);
    return held_.contains(fingerprint);
  }

 private:
  std::mutex mu_;
  std::set<std::string> held_;
};

// Changes the web view's cookies on a thread of its own, as pages and the
// server would: new tokens, new, changed and dropped cookies, foreign ones.
// A set is recorded before any capture can see it.
class StoreChurn {
 public:
  StoreChurn(std::shared_ptr<SimWebView> page, StoreHistory& history, unsigned seed, bool drops)
      : page_(std::move(page)), history_(history), seed_(seed), drops_(drops) {
    put(cookie(kToken, ".ostrum.com", "start-" + std::to_string(seed)));
    thread_ = std::thread([this] { run(); });
  }
  ~StoreChurn() {
    stop_ = true;
    thread_.join();
  }
  StoreChurn(const StoreChurn&) = delete;
  StoreChurn& operator=(const StoreChurn&) = delete;

 private:
  void run() {
    std::mt19937 rng(seed_);
    static constexpr const char* kDomains[] = {"www.ostrum.com", ".veltro.com", "ostrum.com.cn"};
    while (!stop_) {
      const unsigned op = rng() % 10;
      const std::string serial = std::to_string(++serial_);
      if (op < 4) {
        put(cookie(kToken, ".ostrum.com", "t" + serial));
      } else if (op < 8) {
        put(cookie("c" + std::to_string(rng() % 6), kDomains[rng() % 3], "v" + serial));
      } else if (op < 9 || !drops_) {
        put(cookie("tracking", ".example.org", "x" + serial));
      } else {
        drop_one(rng);
      }
      std::this_thread::sleep_for(100us);
    }
  }
  // Only this thread changes the store, so what it reads back is current.
  void put(const shell::Cookie& c) {
    auto next = page_->cookie_store();
    auto it =
        std::find_if(next.begin(), next.end(), [&](const shell::Cookie& o) { return same_cookie(o, c); });
    if (it != next.end()) {
      *it = c;
    } else {
      next.push_back(c);
    }
    history_.record(next);
    page_->put_cookie(c);
  }
  void drop_one(std::mt19937& rng) {
    auto next = page_->cookie_store();
    std::vector<shell::Cookie> candidates;
    for (const auto& c : next) {
      if (c.name != kToken) candidates.push_back(c);
    }
    if (candidates.empty()) return;
    const auto victim = candidates[rng() % candidates.size()];
    std::erase_if(next, [&](const shell::Cookie& o) { return same_cookie(o, victim); });
    history_.record(next);
    (void)page_->delete_cookie(victim);  // through the UI thread, like the engine
  }

  std::shared_ptr<SimWebView> page_;
  StoreHistory& history_;
  unsigned seed_;
  bool drops_;
  unsigned serial_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

#ifdef _WIN32
// Where the system cannot replace a file that is open (Windows before 10
// 1709, and Wine), a reader must leave gaps, as real readers do.
constexpr auto kSamplerPause = 3ms;
#else
constexpr auto kSamplerPause = 200us;
#endif

// Reads cookies.json over and over while the captures run.
class FileSampler {
 public:
  FileSampler(std::filesystem::path path, StoreHistory& history) : path_(std::move(path)), history_(history) {
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(kSamplerPause);
      }
    });
  }
  ~FileSampler() { stop(); }
  FileSampler(const FileSampler&) = delete;
  FileSampler& operator=(const FileSampler&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void sample() {
    auto text = read_bytes(path_);
    if (!text) {
      if (existed_) fault("cookies.json disappeared");
      return;
    }
    existed_ = true;
    ++samples_;
    auto parsed = ostrum::parse_stored_cookies(*text);
    if (!parsed) {
      fault("unreadable cookies.json: " + text->substr(0, 300));
    } else if (!history_.held(ostrum::cookie_fingerprint(*parsed))) {
      fault("a set the store never held: " + text->substr(0, 300));
    }
  }
  int samples() const { return samples_; }
  std::vector<std::string> faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }

 private:
  void fault(std::string what) {
    std::lock_guard lock(mu_);
    if (faults_.size() < 5) faults_.push_back(std::move(what));
  }

  std::filesystem::path path_;
  StoreHistory& history_;
  std::atomic<bool> existed_{false};
  std::atomic<int> samples_{0};
  std::mutex mu_;
  std::vector<std::string> faults_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CaptureRace : public ::testing::Test {
 protected:
  // Restored (nothing stored) and opened: the poll's next pass is 5 s away.
  void start() {
    app_ = std::make_unique<TestApp>();
    desktop().run_for(50ms);
    path_ = app_->data_dir() / "cookies.json";
  }
  shell::headless::Desktop& desktop() { return app_->desktop(); }
  std::shared_ptr<SimWebView> page() { return desktop().window("main")->sim_webview(); }

  // Captures that wake with the poll's next pass: one save-on-auth worker per
  // page load and the before-quit hook; `and_exit` adds an exit request of
  // the event loop, which starts the exit worker.
  void at_next_poll(bool and_exit = false) {
    auto app = app_->app();
    auto webview = desktop().window("main")->webview();
    for (int i = 0; i < kPageLoads; ++i) {
      ASSERT_TRUE(app.spawn("page-load", [app, webview] {
        app.clock()->sleep_for(5s);
        ostrum::start_save_on_auth(app, webview);
      }));
    }
    ASSERT_TRUE(app.spawn("before-quit", [app] {
      app.clock()->sleep_for(5s);
      ostrum::persist_before_quit(app);
    }));
    if (and_exit) {
      auto* d = &desktop();
      ASSERT_TRUE(app.spawn("exit-request", [app, d] {
        app.clock()->sleep_for(5s);
        d->request_exit();
      }));
    }
  }
  void sign_out_at_next_poll() {
    auto app = app_->app();
    auto webview = desktop().window("main")->webview();
    ASSERT_TRUE(app.spawn("sign-out", [app, webview] {
      app.clock()->sleep_for(5s);
      sign_out_now(app, webview);
    }));
  }
  static void sign_out_now(const shell::App& app, const std::shared_ptr<shell::WebView>& webview) {
    if (auto r = ostrum::sign_out_cleanup(app, *webview); !r)
      throw std::runtime_error("sign out: " + r.error());
  }

  // Any "[cookies]" line but the start's is a failed capture. Once the loop
  // has ended, workers still starting cannot list cookies: `leaving` allows
  // that, never a failed write.
  std::vector<std::string> cookie_errors(bool leaving = false) {
    std::vector<std::string> out;
    for (auto& l : desktop().stderr_lines()) {
      if (!l.starts_with("[cookies]") || l == "[cookies] no persisted cookies") continue;
      if (leaving && l.find(": cookies(): ") != std::string::npos) continue;
      out.push_back(l);
    }
    return out;
  }
  void TearDown() override {
    if (!app_) return;
    EXPECT_EQ(desktop().thread_failures(), std::vector<std::string>{});
    app_->quit_by_desktop_and_wait();
  }

  std::unique_ptr<TestApp> app_;
  std::filesystem::path path_;
};

TEST_F(CaptureRace, EveryCapturerAtOnceLeavesACompleteSetTheStoreHeld) {
  const int rounds = env_count("VT_RACE_ROUNDS", 2);
  const int passes = env_count("VT_RACE_PASSES", 20);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    StoreHistory history;
    FileSampler sampler(path_, history);
    {
      StoreChurn churn(page(), history, 1000 + round, /*drops=*/true);
      for (int pass = 0; pass < passes; ++pass) {
        at_next_poll();
        desktop().run_for(5s);
      }
    }
    // With the store at rest, one more poll leaves its set in the file: no
    // older set written late stays behind.
    desktop().run_for(5s);
    EXPECT_EQ(fingerprint_of_file(path_), fingerprint_of(page()->cookie_store()));
    EXPECT_EQ(cookie_errors(), std::vector<std::string>{});

    {
      StoreChurn churn(page(), history, 2000 + round, /*drops=*/false);
      at_next_poll(/*and_exit=*/true);
      desktop().run_for(5s);
      EXPECT_EQ(desktop().wait_exit(), 0);
    }
    sampler.stop();
    sampler.sample();
    EXPECT_EQ(sampler.faults(), std::vector<std::string>{});
    EXPECT_GT(sampler.samples(), 0);
    // Overlapping writes would share the temporary file: one rename fails,
    // or a file is left behind.
    EXPECT_EQ(temp_files(app_->data_dir()), std::vector<std::string>{});
    EXPECT_EQ(cookie_errors(/*leaving=*/true), std::vector<std::string>{});
    EXPECT_EQ(desktop().thread_failures(), std::vector<std::string>{});
    auto threads = desktop().spawned_threads();
    EXPECT_NE(std::find(threads.begin(), threads.end(), "exit-persist"), threads.end());
    app_.reset();
  }
}

TEST_F(CaptureRace, ASignOutAmongCapturesLeavesAnEmptyList) {
  const int attempts = env_count("VT_SIGN_OUT_RACES", 15);
  start();
  for (int i = 0; i < attempts; ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i));
    const std::string n = std::to_string(i);
    page()->put_cookie(cookie(kToken, ".ostrum.com", "t" + n));
    page()->put_cookie(cookie("c1", "www.ostrum.com", "v" + n));
    desktop().run_for(5s);  // the poll saves the sign-in
    ASSERT_NE(read_bytes(path_).value_or("[]"), "[]");
    // A token the captures below have not seen: each of them decides to write.
    page()->put_cookie(cookie(kToken, ".ostrum.com", "u" + n));
    at_next_poll();
    sign_out_at_next_poll();
    desktop().run_for(5s);
    EXPECT_EQ(read_bytes(path_).value_or("<missing>"), "[]");
  }
  EXPECT_EQ(cookie_errors(), std::vector<std::string>{});
}

// Lets a test stop another thread at a known point.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A thread that holds one of the session's locks until released.
class LockHolder {
 public:
  using Take = std::function<void(const std::function<void()>& while_held)>;
  explicit LockHolder(Take take) {
    thread_ = std::thread([this, take = std::move(take)] {
      take([this] {
        held_.open();
        go_.wait();
      });
    });
    held_.wait();
  }
  ~LockHolder() {
    release();
    thread_.join();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void release() { go_.open(); }

 private:
  Gate held_, go_;
  std::thread thread_;
};

// The main web view, telling when a capture has its cookie list; with
// `hold`, the first list is handed over only once resumed.
class ListingWebView : public shell::WebView {
 public:
  explicit ListingWebView(std::shared_ptr<shell::WebView> inner, bool hold = false)
      : inner_(std::move(inner)) {
    if (!hold) resume();
  }
  bool wait_listed() { return listed_.wait_for(10s); }
  void resume() { resume_.open(); }

  std::string label() const override { return inner_->label(); }
  shell::Result<void> navigate(const shell::Url& url) override { return inner_->navigate(url); }
  shell::Result<void> eval(const std::string& script) override { return inner_->eval(script); }
  shell::Result<std::string> url() override { return inner_->url(); }
  shell::Result<void> set_background_color(shell::Rgba color) override {
    return inner_->set_background_color(color);
  }
  shell::Result<std::vector<shell::Cookie>> cookies() override {
    auto r = inner_->cookies();
    listed_.open();
    resume_.wait();
    return r;
  }
  shell::Result<void> delete_cookie(const shell::Cookie& c) override { return inner_->delete_cookie(c); }
  shell::Result<void> clear_all_browsing_data() override { return inner_->clear_all_browsing_data(); }
  shell::Result<void> with_native(std::function<void(shell::NativeWebView&)> job) override {
    return inner_->with_native(std::move(job));
  }

 private:
  std::shared_ptr<shell::WebView> inner_;
  Gate listed_, resume_;
};

// The main web view behind a slow engine: a job for the engine (a restore's
// cookie writes) waits until resumed.
class SlowEngineWebView : public ListingWebView {
 public:
  explicit SlowEngineWebView(std::shared_ptr<shell::WebView> inner) : ListingWebView(std::move(inner)) {}
  bool wait_reached() { return reached_.wait_for(10s); }
  void proceed() { go_.open(); }
  shell::Result<void> with_native(std::function<void(shell::NativeWebView&)> job) override {
    reached_.open();
    go_.wait();
    return ListingWebView::with_native(std::move(job));
  }

 private:
  Gate reached_, go_;
};

// The main window, showing another web view.
class WindowShowing : public shell::Window {
 public:
  WindowShowing(std::shared_ptr<shell::Window> inner, std::shared_ptr<shell::WebView> webview)
      : inner_(std::move(inner)), webview_(std::move(webview)) {}
  std::string label() const override { return inner_->label(); }
  shell::Result<void> show() override { return inner_->show(); }
  shell::Result<void> hide() override { return inner_->hide(); }
  shell::Result<void> minimize() override { return inner_->minimize(); }
  shell::Result<void> unminimize() override { return inner_->unminimize(); }
  shell::Result<void> maximize() override { return inner_->maximize(); }
  shell::Result<void> unmaximize() override { return inner_->unmaximize(); }
  shell::Result<bool> is_maximized() override { return inner_->is_maximized(); }
  shell::Result<bool> is_visible() override { return inner_->is_visible(); }
  shell::Result<void> set_focus() override { return inner_->set_focus(); }
  shell::Result<void> set_always_on_top(bool on) override { return inner_->set_always_on_top(on); }
  shell::Result<void> set_decorations(bool on) override { return inner_->set_decorations(on); }
  shell::Result<void> set_shadow(bool on) override { return inner_->set_shadow(on); }
  shell::Result<void> set_background_color(shell::Rgba color) override {
    return inner_->set_background_color(color);
  }
  shell::Result<void> destroy() override { return inner_->destroy(); }
  std::shared_ptr<shell::WebView> webview() override { return webview_; }
  shell::NativeWindow* native() override { return inner_->native(); }

 private:
  std::shared_ptr<shell::Window> inner_;
  std::shared_ptr<shell::WebView> webview_;
};

// The order that undoes a sign-out unless the late writer notices: a capture
// lists the old cookies and decides to write them, but gets to the file only
// after the sign-out has emptied it.
TEST_F(CaptureRace, ACaptureThatDecidedBeforeASignOutDoesNotWriteAfterIt) {
  start();
  page()->put_cookie(cookie(kToken, ".ostrum.com", "t0"));
  desktop().run_for(5s);  // the poll saves the sign-in
  page()->put_cookie(cookie(kToken, ".ostrum.com", "t1"));
  const auto new_set = fingerprint_of(page()->cookie_store());

  auto app = app_->app();
  auto session = ostrum::session_state(app);
  auto listing = std::make_shared<ListingWebView>(desktop().window("main")->webview());
  ScratchDir elsewhere;
  {
    // Another write in progress, and the decision lock busy.
    LockHolder writes([&](const std::function<void()>& held) {
      (void)ostrum::write_stored_cookies_unless(elsewhere / "other.json", {}, [&] {
        held();
        return true;
      });
    });
    LockHolder decisions([&](const std::function<void()>& held) {
      session->last_written_fingerprint.with_lock([&](std::string&) { held(); });
    });

    ASSERT_TRUE(app.spawn("capture", [app, listing] {
      if (auto r = ostrum::persist_session(app, *listing); !r) throw std::runtime_error(r.error());
    }));
    ASSERT_TRUE(listing->wait_listed());
    std::this_thread::sleep_for(20ms);  // it now waits for the decision lock

    auto webview = desktop().window("main")->webview();
    ASSERT_TRUE(app.spawn("sign-out", [app, webview] { sign_out_now(app, webview); }));
    ASSERT_TRUE(wait_until([&] { return page()->browsing_data_clears() == 1; }));
    std::this_thread::sleep_for(20ms);  // it now waits to empty the file

    decisions.release();
    ASSERT_TRUE(wait_until([&] { return session->last_written_fingerprint.current() == new_set; }));
    std::this_thread::sleep_for(20ms);  // it now waits to write, behind the sign-out
    writes.release();
  }
  desktop().settle();
  EXPECT_EQ(read_bytes(path_).value_or("<missing>"), "[]");
  EXPECT_EQ(session->last_written_fingerprint.current(), "");
}

// Signed in and saved as "t0", then the token changes to "t1"; a capture on
// a thread of its own has listed the cookies and waits to be resumed.
std::shared_ptr<ListingWebView> capture_held_after_listing(TestApp& app_under_test) {
  auto page = app_under_test.desktop().window("main")->sim_webview();
  page->put_cookie(cookie(kToken, ".ostrum.com", "t0"));
  app_under_test.desktop().run_for(5s);  // the poll saves the sign-in
  page->put_cookie(cookie(kToken, ".ostrum.com", "t1"));

  auto app = app_under_test.app();
  auto listing =
      std::make_shared<ListingWebView>(app_under_test.desktop().window("main")->webview(), /*hold=*/true);
  EXPECT_TRUE(app.spawn("capture", [app, listing] {
    if (auto r = ostrum::persist_session(app, *listing); !r) throw std::runtime_error(r.error());
  }));
  EXPECT_TRUE(listing->wait_listed());
  return listing;
}

// A capture that lists the old cookies, is held up, and decides only after a
// whole sign-out has run: only the count of sign-outs begun tells it.
TEST_F(CaptureRace, ACaptureThatListedBeforeAWholeSignOutDoesNotWriteAfterIt) {
  start();
  auto listing = capture_held_after_listing(*app_);
  auto app = app_->app();
  auto webview = desktop().window("main")->webview();
  ASSERT_TRUE(app.spawn("sign-out", [app, webview] { sign_out_now(app, webview); }));
  ASSERT_TRUE(wait_until(
      [&] { return read_bytes(path_) == "[]" && !ostrum::session_state(app)->persistence_suspended; }));
  listing->resume();
  desktop().settle();
  EXPECT_EQ(read_bytes(path_).value_or("<missing>"), "[]");

  // The next sign-in is saved as usual.
  page()->put_cookie(cookie(kToken, ".ostrum.com", "t2"));
  desktop().run_for(5s);
  auto saved = ostrum::load_stored_cookies(path_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at(0).value, "t2");
}

// A cookie that changes between a capture's listing and its write does not
// cost the write: on the way out no later capture would make up for it.
TEST_F(CaptureRace, ACookieChangedAfterTheListingDoesNotCostTheWrite) {
  start();
  auto listing = capture_held_after_listing(*app_);
  page()->put_cookie(cookie(kToken, ".ostrum.com", "t2"));
  listing->resume();
  desktop().settle();
  auto saved = ostrum::load_stored_cookies(path_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at(0).value, "t1");
}

// A restore attempt that read the signed-in file just before Sign Out was
// chosen must not put the sign-in back once the sign-out has run.
TEST_F(CaptureRace, ARestoreUnderWayWhenSignOutIsChosenDoesNotSignBackIn) {
  start();
  page()->put_cookie(cookie(kToken, ".ostrum.com", "t0"));
  desktop().run_for(5s);  // the poll saves the sign-in
  ASSERT_EQ(fingerprint_of_file(path_), fingerprint_of(page()->cookie_store()));

  auto app = app_->app();
  auto window = app.get_window("main");
  ASSERT_TRUE(window);
  auto engine = std::make_shared<SlowEngineWebView>(window->webview());
  auto slow = std::make_shared<WindowShowing>(window, engine);
  ASSERT_TRUE(app.spawn("restore", [app, slow] {
    if (auto r = ostrum::restore_session(app, slow); !r) throw std::runtime_error(r.error());
  }));
  ASSERT_TRUE(engine->wait_reached());  // the file is read, the cookies not yet written
  auto webview = window->webview();
  ASSERT_TRUE(app.spawn("sign-out", [app, webview] { sign_out_now(app, webview); }));
  // Time for a sign-out that does not wait to finish first.
  (void)wait_until([&] { return read_bytes(path_) == "[]"; }, 200ms);
  engine->proceed();
  desktop().settle();

  EXPECT_EQ(read_bytes(path_).value_or("<missing>"), "[]");
  EXPECT_EQ(fingerprint_of(page()->cookie_store()), "");
  desktop().run_for(5s);  // nor does the next poll find a sign-in to save
  EXPECT_EQ(read_bytes(path_).value_or("<missing>"), "[]");
}

}  // namespace
}  // namespace reliability
