#pragma once

// A Win32 app in a test: the app on a thread of its own that becomes the UI
// thread, and ways to look at its windows from the test's thread.

#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "internal.hpp"
#include "shell/win32/backend.hpp"
#include "threaded_harness.hpp"

namespace shell::win32::testing {

using namespace std::chrono_literals;

inline constexpr auto kLimit = 30s;

class Win32Harness : public conformance::ThreadedHarness {
 public:
  Win32Harness() : ThreadedHarness(kLimit) {}
  ~Win32Harness() override { stop(); }

  std::shared_ptr<Backend> backend() override {
    if (!backend_) {
      Options options;
      options.args = {"contract.exe"};
      options.on_setup_done = [this](App& app) { setup_done(app); };
      backend_ = make_backend(std::move(options));
    }
    return backend_;
  }

  // The web view's side of the contract comes with the WebView2 host.
  std::string web_view_missing() override { return "needs the WebView2 host"; }
  std::string page_url(const std::string&) override { throw std::logic_error("no web view"); }
  void page_navigate(const std::string&, const std::string&) override {
    throw std::logic_error("no web view");
  }
  void page_open_popup(const std::string&, const std::string&) override {
    throw std::logic_error("no web view");
  }
  std::string cookie_domain() override { throw std::logic_error("no web view"); }
  void page_set_cookie(const std::string&, const std::string&, const std::string&) override {
    throw std::logic_error("no web view");
  }
  std::string download_url(const std::string&, const std::string&) override {
    throw std::logic_error("no web view");
  }
  void page_download(const std::string&, const std::string&) override {
    throw std::logic_error("no web view");
  }
  bool writes_files() override { return true; }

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
