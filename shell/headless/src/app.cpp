// The simulated app backend: the UI loop and its end, paths, windows, trays, threads,
// the desktop facilities and the process lifecycle the program calls.

#include "app.hpp"

namespace shell::headless {

namespace fs = std::filesystem;

namespace {

class HeadlessApp final : public AppBackend, RunSteps {
 public:
  explicit HeadlessApp(std::shared_ptr<Desktop::Shared> shared) : sh_(std::move(shared)) {}

  int run(App app, RunEventHook on_run_event) override {
    auto& sh = *sh_;
    sh.ui_thread.store(std::this_thread::get_id());
    sh.clock->thread_started();
    sh.clock->attach_current_thread();
    run_hook_ = std::move(on_run_event);
    int code = run_app(
        std::move(app),
        RunContext{sh.spec, run_hook_, sh.queue, [&sh](std::string_view line) { sh.diagnostic(line); }},
        *this);
    sh.clock->thread_finished();
    {
      std::lock_guard lock(sh.life_mu);
      sh.exit_code = code;
    }
    sh.life_cv.notify_all();
    return code;
  }

  // Paths.
  Result<fs::path> app_data_dir() override {
    if (sh_->options.data_dir_fails) return Error{"unknown path"};
    // The same folder that Desktop::data_dir() reports, so a test can look at the program's files
    // there.
    return sh_->root / "appdata" / sh_->spec.context.identifier;
  }
  Result<fs::path> current_dir() override {
    if (sh_->options.current_dir_fails) return Error{"No such file or directory"};
    return sh_->root / "cwd";
  }
  Result<fs::path> downloads_dir() override {
    if (sh_->options.downloads_dir_fails) return Error{"unknown path"};
    return sh_->root / "home" / "Downloads";
  }
  Result<fs::path> home_dir() override {
    if (sh_->options.home_dir_fails) return Error{"unknown path"};
    return sh_->root / "home";
  }
  std::vector<std::string> args() override { return sh_->options.args; }

  // Windows.
  Result<std::shared_ptr<Window>> create_window(WindowDesc desc) override {
    if (auto f = sh_->failure("create-window")) return Error{*f};
    {
      std::lock_guard lock(sh_->windows_mu);
      for (const auto& w : sh_->windows) {
        if (w->label() == desc.label && !w->state().destroyed) {
          return window_exists(desc.label);
        }
      }
    }
    std::string first = desc.url.kind == WindowUrl::Kind::app ? std::string(kPackagedOrigin) + desc.url.value
                                                              : desc.url.value;
    auto window = std::make_shared<SimWindow>(sh_, desc, sh_->options.native_windows);
    auto webview = std::make_shared<SimWebView>(sh_, desc.label);
    webview->set_window(window);
    window->attach_webview(webview);
    {
      std::lock_guard lock(sh_->windows_mu);
      sh_->windows.push_back(window);
    }
    // The first page loads once the loop gets to it, as in a real engine.
    best_effort(sh_->post([webview, first] { webview->run_navigation(first); }));
    return std::shared_ptr<Window>(window);
  }

  std::shared_ptr<Window> get_window(const std::string& label) override {
    // Skips destroyed windows, unlike Desktop::window(), which also hands those out.
    std::lock_guard lock(sh_->windows_mu);
    for (const auto& w : sh_->windows) {
      if (w->label() == label && !w->state().destroyed) return w;
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<Window>> windows() override {
    std::vector<std::shared_ptr<Window>> out;
    std::lock_guard lock(sh_->windows_mu);
    for (const auto& w : sh_->windows) {
      if (!w->state().destroyed) out.push_back(w);
    }
    return out;
  }

  // Tray.
  Result<std::shared_ptr<Menu>> make_menu(std::vector<MenuItem> items) override {
    if (auto f = sh_->failure("make-menu")) return Error{*f};
    return menu_of(std::move(items));
  }

  Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayDesc desc) override {
    if (auto f = sh_->failure("create-tray")) return Error{*f};
    std::lock_guard lock(sh_->windows_mu);
    for (const auto& t : sh_->trays) {
      if (t->id() == desc.id) return tray_exists(desc.id);
    }
    auto tray = std::make_shared<SimTray>(sh_, std::move(desc));
    sh_->trays.push_back(tray);
    return std::shared_ptr<TrayIcon>(tray);
  }

  std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) override {
    std::lock_guard lock(sh_->windows_mu);
    for (const auto& t : sh_->trays) {
      if (t->id() == id) return t;
    }
    return nullptr;
  }

  // Threads and time.
  Result<void> run_on_main_thread(std::function<void()> job) override { return sh_->post(std::move(job)); }
  bool on_main_thread() const override { return sh_->on_ui_thread(); }
  Result<void> spawn(std::string name, std::function<void()> body) override {
    return sh_->spawn(std::move(name), std::move(body));
  }
  const std::shared_ptr<Clock>& clock() override { return clock_; }

  // Facilities.
  Result<void> open_url(const std::string& url) override {
    // An injected failure returns before anything is recorded, so opened_urls lists just the calls
    // that succeeded. The other facilities below work the same way.
    if (auto f = sh_->failure("opener")) return Error{*f};
    std::lock_guard lock(sh_->mu);
    sh_->opened_urls.push_back(url);
    return success();
  }
  Result<void> autostart_enable() override { return set_autostart(true); }
  Result<void> autostart_disable() override { return set_autostart(false); }
  Result<bool> autostart_is_enabled() override {
    if (auto f = sh_->failure("autostart")) return Error{*f};
    std::lock_guard lock(sh_->mu);
    return sh_->autostart;
  }
  Result<void> notify(const std::string& title, const std::string& body) override {
    if (auto f = sh_->failure("notification")) return Error{*f};
    std::lock_guard lock(sh_->mu);
    sh_->notifications.push_back({title, body});
    return success();
  }
  Result<void> message_box(const std::string& title, const std::string& text) override {
    if (auto f = sh_->failure("message-box")) return Error{*f};
    std::lock_guard lock(sh_->mu);
    sh_->message_boxes.push_back({title, text});
    return success();
  }
  Result<void> start_installer(const InstallerLaunch& launch) override {
    if (auto f = sh_->failure("installer")) return Error{*f};
    std::lock_guard lock(sh_->mu);
    sh_->installers.push_back(launch);
    return success();
  }

  // Lifecycle.
  void exit(int code) override {
    // Only queues the request, so the caller runs on and the exit hook gets its say later, on the
    // UI thread. A failed post is ignored when the loop is not running or is already stopping,
    // since the app is then ending anyway.
    auto posted = sh_->post([this, code] { exit_requested(code); });
    // A loop that cannot take the request does not keep the process alive:
    // the desktop then ends it with the code.
    if (!posted && sh_->loop_running.load() && !sh_->stop_loop.load()) end_process(code);
  }
  void restart() override {
    {
      // The lock must be gone before end_process(), which takes the same mutex.
      std::lock_guard lock(sh_->mu);
      ++sh_->restarts;
    }
    end_process(0);
  }
  // Does not return to its caller: it records the code, stops the loop and throws. Program code
  // that catches everything must let this exception through for the simulated end to work.
  void end_process(int code) override {
    {
      std::lock_guard lock(sh_->mu);
      // The first code stays: end_process(2) followed by end_process(5) leaves 2, and run()
      // returns that.
      if (!sh_->ended_process) sh_->ended_process = code;
    }
    sh_->stop(code);
    // Nothing runs on after the process has ended.
    if (sh_->on_ui_thread()) throw ProcessEnded{};
    // On a worker this is the same exception that a cancelled clock wait throws, so both ways of
    // ending a thread look alike to its code.
    throw Cancelled{};
  }

  void diagnostic(std::string_view line) override { sh_->diagnostic(line); }
  void event_emitted(const std::string& name, const std::string& payload) override {
    std::lock_guard lock(sh_->mu);
    sh_->events.push_back({name, payload});
  }

  void exit_requested(std::optional<int> code) {
    if (exit_passes(run_hook_, sh_->app(), code)) sh_->stop(code.value_or(0));
  }

 private:
  std::optional<int> start(App&) override {
    sh_->loop_running.store(true);
    sh_->queue.open({});
    return std::nullopt;
  }

  // Program code on the UI thread outside the loop, where an end_process
  // of its own must stop it too.
  bool call(const std::function<void()>& code) override {
    try {
      code();
      return true;
    } catch (const ProcessEnded&) {
      return false;
    }
  }

  void setup_done(App&) override {
    {
      std::lock_guard lock(sh_->life_mu);
      sh_->setup_done = true;
    }
    sh_->life_cv.notify_all();
  }

  std::optional<int> process_ended() override {
    std::lock_guard lock(sh_->mu);
    return sh_->ended_process;
  }

  Result<void> set_autostart(bool on) {
    if (auto f = sh_->failure("autostart")) return Error{*f};
    std::lock_guard lock(sh_->mu);
    sh_->autostart = on;
    // Each successful call is logged even when the setting does not change, so enabling twice
    // gives two "enable" entries.
    sh_->autostart_calls.emplace_back(on ? "enable" : "disable");
    return success();
  }

  int loop() override {
    auto& sh = *sh_;
    for (;;) {
      sh.clock->wait_for([&sh] { return sh.stop_loop.load() || sh.queue.waiting(); }, std::nullopt);
      if (sh.stop_loop.load()) return sh.stopped_with();
      auto job = sh.queue.take();
      if (!job) continue;
      try {
        (*job)();
      } catch (const ProcessEnded&) {
        // stop() was called; the next turn returns its code.
      } catch (const std::exception& e) {
        std::lock_guard lock(sh.mu);
        sh.thread_failures.push_back(std::string("ui: ") + e.what());
      }
    }
  }

  // As at the end of a process: every worker stops at its next wait.
  void end_threads() override {
    sh_->clock->cancel_threads();
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(sh_->threads_mu);
        threads.swap(sh_->threads);
        // Threads started after this would never be joined.
        if (threads.empty()) sh_->threads_closed = true;
      }
      if (threads.empty()) break;
      for (auto& t : threads) t.join();
    }
  }

  // Hooks hold app handles; drop them with the windows.
  void release() override {
    sh_->loop_running.store(false);
    std::vector<std::shared_ptr<SimWindow>> windows;
    {
      std::lock_guard lock(sh_->windows_mu);
      windows = sh_->windows;
    }
    for (auto& w : windows) w->mark_destroyed();
    std::lock_guard lock(sh_->windows_mu);
    for (auto& t : sh_->trays) t->release_handlers();
  }

  std::shared_ptr<Desktop::Shared> sh_;
  // Initialised from sh_, so it must stay declared after it. clock() returns a reference to a
  // pointer of the base type, which needs a member of exactly that type to refer to.
  std::shared_ptr<Clock> clock_ = sh_->clock;
  RunEventHook run_hook_;
};

// Hands out the one app backend of a desktop and fills the shared state that the app and the test
// side both read.
class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(std::shared_ptr<Desktop::Shared> shared) : sh_(std::move(shared)) {}

  Result<std::shared_ptr<AppBackend>> create(const AppSpec& spec, std::function<App()> handle) override {
    // The flag is not reset when the app ends, so each Desktop serves one successful create(). A
    // plug-in failure returns before the flag is set and leaves a later attempt possible.
    if (sh_->has_app) return Error{"this desktop already runs an app"};
    for (const auto& plugin : spec.plugins) {
      std::lock_guard lock(sh_->mu);
      auto it = sh_->plugin_failures.find(plugin_name(plugin));
      if (it != sh_->plugin_failures.end()) return Error{it->first + ": " + it->second};
    }
    sh_->spec = spec;
    sh_->handle = std::move(handle);
    // Set after the spec, because Desktop::data_dir() takes this flag as the sign that the
    // identifier can be read.
    sh_->has_app = true;
    auto app = std::make_shared<HeadlessApp>(sh_);
    app_ = app;
    return std::shared_ptr<AppBackend>(app);
  }

  std::weak_ptr<HeadlessApp> app_;

 private:
  std::shared_ptr<Desktop::Shared> sh_;
};
}  // namespace

std::shared_ptr<Backend> make_backend(std::shared_ptr<Desktop::Shared> shared) {
  return std::make_shared<HeadlessBackend>(std::move(shared));
}

void request_app_exit(App& app) {
  // The cast relies on the app having been created by HeadlessBackend. Passing none marks the
  // request as not coming from the program.
  static_cast<HeadlessApp&>(app.backend()).exit_requested(std::nullopt);
}

}  // namespace shell::headless
