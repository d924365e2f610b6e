#pragma once

// A Win32 app in a test: the app on a thread of its own that becomes the UI
// thread, and ways to look at its windows from the test's thread. Where the
// WebView2 host is built, its engine is our stand-in (standin/): the test
// plays the page through it, and each test fails on what the host left
// behind in it (references, calls off the UI thread).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "internal.hpp"
#include "shell/win32/backend.hpp"
#include "threaded_harness.hpp"

#ifdef VT_WIN32_STANDIN
#include "standin.h"
#endif

namespace shell::win32::testing {

using namespace std::chrono_literals;

inline constexpr auto kLimit = 30s;

#ifdef VT_WIN32_STANDIN
// Text from one of the stand-in's copy-out functions. The engine's threads
// may add to it between the two calls: asked again until the copy is whole.
inline std::string standin_text(size_t (*get)(char*, size_t)) {
  for (;;) {
    std::string text(get(nullptr, 0), '\0');
    const size_t whole = get(text.data(), text.size() + 1);
    if (whole <= text.size()) {
      text.resize(whole);
      return text;
    }
  }
}

// The stand-in's log, one entry a line.
inline std::vector<std::string> standin_lines() {
  std::vector<std::string> lines;
  std::string text = standin_text(standin_log);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// How many times the stand-in logged `line`.
inline long standin_count(const std::string& line) {
  auto lines = standin_lines();
  return static_cast<long>(std::count(lines.begin(), lines.end(), line));
}

inline void standin_check(int queued, const char* what) {
  if (queued != 0) throw std::runtime_error(std::string("the stand-in engine has no web view for ") + what);
}
#endif

class Win32Harness : public conformance::ThreadedHarness {
 public:
  Win32Harness() : ThreadedHarness(kLimit) {
#ifdef VT_WIN32_STANDIN
    standin_reset();
#endif
  }
  ~Win32Harness() override {
    stop();
#ifdef VT_WIN32_STANDIN
    if (auto problems = standin_text(standin_problems); !problems.empty())
      ADD_FAILURE() << "the web view host, as the engine saw it:\n" << problems;
#endif
  }

  std::shared_ptr<Backend> backend() override {
    if (!backend_) {
      Options options;
      options.args = {"contract.exe"};
      options.on_web_view_failure = on_web_view_failure;
      options.on_start_failure = on_start_failure ? on_start_failure : [](const std::string&) {};
      options.on_setup_done = [this](App& app) { setup_done(app); };
      backend_ = make_backend(std::move(options));
    }
    return backend_;
  }

#ifdef VT_WIN32_STANDIN
  std::string web_view_missing() override {
    return {};
  }
  std::string page_url(const std::string& path) override {
    return "https://contract.test" + path;
  }
  void page_navigate(const std::string&, const std::string& url) override {
    standin_check(standin_page_navigate(url.c_str()), "a navigation");
  }
  void page_open_popup(const std::string&, const std::string& url) override {
    standin_check(standin_page_popup(url.c_str(), 1), "a pop-up");
  }
  std::string cookie_domain() override {
    return ".contract.test";
  }
  void page_set_cookie(const std::string&, const std::string& name, const std::string& value) override {
    standin_check(standin_page_set_cookie(name.c_str(), value.c_str()), "a cookie");
  }
  std::string download_url(const std::string& name, const std::string& body) override {
    std::string url = page_url("/files/" + name);
    standin_serve(url.c_str(), name.c_str(), body.data(), body.size());
    return url;
  }
  void page_download(const std::string&, const std::string& url) override {
    standin_check(standin_page_download(url.c_str(), 0), "a download");
  }
#else
  std::string web_view_missing() override {
    return "this build has no WebView2 host: it was configured with VT_WEBVIEW2=OFF";
  }
  std::string page_url(const std::string&) override {
    throw std::logic_error("no web view");
  }
  void page_navigate(const std::string&, const std::string&) override {
    throw std::logic_error("no web view");
  }
  void page_open_popup(const std::string&, const std::string&) override {
    throw std::logic_error("no web view");
  }
  std::string cookie_domain() override {
    throw std::logic_error("no web view");
  }
  void page_set_cookie(const std::string&, const std::string&, const std::string&) override {
    throw std::logic_error("no web view");
  }
  std::string download_url(const std::string&, const std::string&) override {
    throw std::logic_error("no web view");
  }
  void page_download(const std::string&, const std::string&) override {
    throw std::logic_error("no web view");
  }
#endif
  bool writes_files() override {
    return true;
  }

  // Where the backend tells the user that a web view cannot be made; set
  // before backend().
  std::function<void(const std::string&)> on_web_view_failure;
  // Where the backend tells the user that the app cannot start; by default
  // nowhere. Set before backend().
  std::function<void(const std::string&)> on_start_failure;

  App app() {
    std::lock_guard lock(mu_);
    return app_;
  }

 private:
  std::shared_ptr<Backend> backend_;
};

// An app with the given setup, running until the test ends.
class RunningApp {
 public:
  explicit RunningApp(SetupHook setup, std::vector<Plugin> plugins = {},
                      AppContext context = default_context(), WindowEventHook on_window_event = nullptr) {
    harness_.start([&, setup = std::move(setup), plugins = std::move(plugins), context = std::move(context),
                    on_window_event = std::move(on_window_event)] {
      Builder builder(harness_.backend());
      for (const auto& p : plugins) builder.plugin(p);
      builder.setup(setup);
      if (on_window_event) builder.on_window_event(on_window_event);
      auto built = builder.build(context);
      if (!built) return 101;
      return built->run([](App&, RunEvent&) {});
    });
    app_ = harness_.app();
    if (!app_.valid()) throw std::runtime_error("the app ended in setup");
  }

  static AppContext default_context() {
    AppContext ctx;
    ctx.product_name = "Desktop Test";
    ctx.version = "2.0.6";
    ctx.identifier = "test.shell.win32";
    return ctx;
  }

  const App& app() const { return app_; }
  bool wait_until(const std::function<bool()>& done) { return harness_.wait_until(done); }
  std::optional<int> quit() {
    app_.exit(0);
    return harness_.wait_exit();
  }

  // Runs `f` on the UI thread and waits for it.
  template <class F>
  auto on_ui(F f) -> decltype(f()) {
    using T = decltype(f());
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> out;
    auto posted = app_.run_on_main_thread([&] {
      T value = f();
      std::lock_guard lock(mu);
      out = std::move(value);
      cv.notify_all();
    });
    if (!posted) throw std::runtime_error("post: " + posted.error());
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kLimit, [&] { return out.has_value(); }))
      throw std::runtime_error("the UI thread hangs");
    return std::move(*out);
  }

  // Waits until every job posted before has run.
  void settle() {
    on_ui([] { return 0; });
  }

 private:
  Win32Harness harness_;
  App app_;
};

}  // namespace shell::win32::testing
