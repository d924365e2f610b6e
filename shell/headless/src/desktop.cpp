#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>

#include "shared.hpp"

namespace shell::headless {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- Shared

std::optional<std::string> Desktop::Shared::failure(const std::string& what) {
  std::lock_guard lock(mu);
  auto it = failures.find(what);
  if (it == failures.end()) return std::nullopt;
  return it->second;
}

Result<void> Desktop::Shared::post(std::function<void()> job) {
  if (posts_fail.load()) return Error{"the event loop refused the request"};
  {
    std::lock_guard lock(queue_mu);
    if (!loop_running.load() || stop_loop.load()) return Error{"the event loop is not running"};
    queue.push_back(std::move(job));
  }
  clock->notify();
  return success();
}

void Desktop::Shared::stop(int code) {
  {
    std::lock_guard lock(queue_mu);
    if (!stop_loop.load()) stop_code = code;
    stop_loop.store(true);
  }
  clock->notify();
}

void Desktop::Shared::ui_violation(const std::string& what) {
  std::fprintf(stderr, "headless backend: %s must not be called on the UI thread\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void Desktop::Shared::diagnostic(std::string_view line) {
  {
    std::lock_guard lock(mu);
    stderr_lines.emplace_back(line);
  }
  const char* echo = std::getenv("VT_ECHO_STDERR");
  if (options.echo_stderr || (echo && *echo && std::string(echo) != "0")) {
    std::cerr << line << '\n';
  }
}

void Desktop::Shared::dispatch_window_event(const std::shared_ptr<SimWindow>& window, WindowEvent& event) {
  if (!spec.on_window_event) return;
  App a = app();
  if (!a.valid()) return;
  spec.on_window_event(a, window, event);
}

void Desktop::Shared::dispatch_page_load(const std::shared_ptr<SimWebView>& webview, const WindowDesc& desc,
                                         const PageLoadEvent& event) {
  if (desc.on_page_load) desc.on_page_load(webview, event);
  if (spec.on_page_load) {
    App a = app();
    if (a.valid()) spec.on_page_load(a, webview, event);
  }
}

Result<void> Desktop::Shared::spawn(std::string name, std::function<void()> body) {
  // Held throughout, so that end_threads() either joins this thread or it
  // is never started.
  std::lock_guard threads_lock(threads_mu);
  if (threads_closed) return Error{"the app has ended"};
  {
    std::lock_guard lock(mu);
    if (spawn_failures > 0) {
      --spawn_failures;
      return Error{spawn_error};
    }
  }
  clock->thread_started();
  auto self = this;
  try {
    threads.emplace_back([self, name, body = std::move(body)] {
      if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      self->clock->attach_current_thread();
      try {
        body();
      } catch (const Cancelled&) {
        // The app ended while this thread waited: it ends with the "process".
      } catch (const std::exception& e) {
        std::lock_guard records(self->mu);
        self->thread_failures.push_back(name + ": " + e.what());
      } catch (...) {
        std::lock_guard records(self->mu);
        self->thread_failures.push_back(name + ": unknown exception");
      }
      self->clock->thread_finished();
    });
  } catch (const std::system_error& e) {
    clock->thread_not_started();
    return Error{e.what()};
  }
  std::lock_guard lock(mu);
  spawned.push_back(name);
  return success();
}

// ---------------------------------------------------------------- the app

namespace {

class HeadlessApp final : public AppBackend {
 public:
  explicit HeadlessApp(std::shared_ptr<Desktop::Shared> shared) : sh_(std::move(shared)) {}

  int run(App app, RunEventHook on_run_event) override {
    auto& sh = *sh_;
    sh.ui_thread.store(std::this_thread::get_id());
    sh.clock->thread_started();
    sh.clock->attach_current_thread();
    sh.loop_running.store(true);
    run_hook_ = on_run_event;

    int code = 0;
    bool setup_ok = true;
    if (sh.spec.setup) {
      try {
        auto r = sh.spec.setup(app);
        if (!r) {
          sh.diagnostic("error while running setup: " + r.error());
          setup_ok = false;
          code = 1;
        }
      } catch (const ProcessEnded&) {
        setup_ok = false;
      }
    }
    {
      std::lock_guard lock(sh.life_mu);
      sh.setup_done = true;
    }
    sh.life_cv.notify_all();

    if (setup_ok) {
      RunEvent ready{RunEvent::Kind::ready, std::nullopt};
      if (run_hook_) ended_on_ui([&] { run_hook_(app, ready); });
      code = loop();
      // After end_process nothing of the program runs any more.
      RunEvent done{RunEvent::Kind::exit, code};
      if (run_hook_ && !process_ended()) ended_on_ui([&] { run_hook_(app, done); });
    }
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(sh.queue_mu);
      sh.loop_running.store(false);
      dropped.swap(sh.queue);
    }
    dropped.clear();  // outside queue_mu: a dropped job's channel notifies the clock
    end_threads();
    release_windows();
    sh.clock->thread_finished();
    if (auto ended = process_ended()) code = *ended;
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
          return Error{"a window with the label `" + desc.label + "` already exists"};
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
    (void)sh_->post([webview, first] { webview->run_navigation(first); });
    return std::shared_ptr<Window>(window);
  }

  std::shared_ptr<Window> get_window(const std::string& label) override {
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
      if (t->id() == desc.id) return Error{"a tray icon with the id `" + desc.id + "` already exists"};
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
    auto posted = sh_->post([this, code] { exit_requested(code); });
    // A loop that cannot take the request does not keep the process alive:
    // the desktop then ends it with the code.
    if (!posted && sh_->loop_running.load() && !sh_->stop_loop.load()) end_process(code);
  }
  void restart() override {
    {
      std::lock_guard lock(sh_->mu);
      ++sh_->restarts;
    }
    end_process(0);
  }
  void end_process(int code) override {
    {
      std::lock_guard lock(sh_->mu);
      if (!sh_->ended_process) sh_->ended_process = code;
    }
    sh_->stop(code);
    // Nothing runs on after the process has ended.
    if (sh_->on_ui_thread()) throw ProcessEnded{};
    throw Cancelled{};
  }

  void diagnostic(std::string_view line) override { sh_->diagnostic(line); }
  void event_emitted(const std::string& name, const std::string& payload) override {
    std::lock_guard lock(sh_->mu);
    sh_->events.push_back({name, payload});
  }

  void exit_requested(std::optional<int> code) {
    RunEvent event{RunEvent::Kind::exit_requested, code};
    App a = sh_->app();
    if (run_hook_ && a.valid()) run_hook_(a, event);
    if (!event.exit_prevented) sh_->stop(code.value_or(0));
  }

 private:
  std::optional<int> process_ended() {
    std::lock_guard lock(sh_->mu);
    return sh_->ended_process;
  }

  // Runs program code on the UI thread outside the loop, where an
  // end_process of its own must stop it too.
  template <class F>
  void ended_on_ui(F&& f) {
    try {
      f();
    } catch (const ProcessEnded&) {
    }
  }

  Result<void> set_autostart(bool on) {
    if (auto f = sh_->failure("autostart")) return Error{*f};
    std::lock_guard lock(sh_->mu);
    sh_->autostart = on;
    sh_->autostart_calls.emplace_back(on ? "enable" : "disable");
    return success();
  }

  int loop() {
    auto& sh = *sh_;
    for (;;) {
      std::function<void()> job;
      sh.clock->wait_for(
          [&sh] {
            std::lock_guard lock(sh.queue_mu);
            return sh.stop_loop.load() || !sh.queue.empty();
          },
          std::nullopt);
      {
        std::lock_guard lock(sh.queue_mu);
        if (sh.stop_loop.load()) return sh.stop_code;
        job = std::move(sh.queue.front());
        sh.queue.pop_front();
      }
      try {
        job();
      } catch (const ProcessEnded&) {
        // stop() was called; the next turn returns its code.
      } catch (const std::exception& e) {
        std::lock_guard lock(sh.mu);
        sh.thread_failures.push_back(std::string("ui: ") + e.what());
      }
    }
  }

  // As at the end of a process: every worker stops at its next wait.
  void end_threads() {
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
  void release_windows() {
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
  std::shared_ptr<Clock> clock_ = sh_->clock;
  RunEventHook run_hook_;
};

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(std::shared_ptr<Desktop::Shared> shared) : sh_(std::move(shared)) {}

  Result<std::shared_ptr<AppBackend>> create(const AppSpec& spec, std::function<App()> handle) override {
    if (sh_->has_app) return Error{"this desktop already runs an app"};
    for (const auto& plugin : spec.plugins) {
      std::lock_guard lock(sh_->mu);
      auto it = sh_->plugin_failures.find(plugin_name(plugin));
      if (it != sh_->plugin_failures.end()) return Error{it->first + ": " + it->second};
    }
    sh_->spec = spec;
    sh_->handle = std::move(handle);
    sh_->has_app = true;
    auto app = std::make_shared<HeadlessApp>(sh_);
    app_ = app;
    return std::shared_ptr<AppBackend>(app);
  }

  std::weak_ptr<HeadlessApp> app_;

 private:
  std::shared_ptr<Desktop::Shared> sh_;
};

fs::path make_temp_root() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() / ("vt-headless-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

}  // namespace

// ---------------------------------------------------------------- Desktop

Desktop::Desktop(Options options) : options_(std::move(options)) {
  if (options_.root.empty()) {
    root_ = make_temp_root();
    owns_root_ = true;
  } else {
    root_ = options_.root;
  }
  fs::create_directories(root_ / "cwd");
  fs::create_directories(root_ / "home");
  shared_ = std::make_shared<Shared>();
  shared_->options = options_;
  shared_->root = root_;
  shared_->clock = std::make_shared<FakeClock>(options_.start_time);
  backend_ = std::make_shared<HeadlessBackend>(shared_);
}

Desktop::~Desktop() {
  if (ui_thread_.joinable()) {
    shared_->stop(0);
    ui_thread_.join();
  }
  // Hooks captured app handles; without the loop nothing else drops them.
  shared_->handle = nullptr;
  shared_->spec = AppSpec{};
  if (owns_root_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::shared_ptr<Backend> Desktop::backend() {
  return backend_;
}
FakeClock& Desktop::clock() {
  return *shared_->clock;
}

fs::path Desktop::data_dir() {
  if (!shared_->has_app) return {};
  return data_root() / shared_->spec.context.identifier;
}

void Desktop::start(std::function<int()> main) {
  if (ui_thread_.joinable()) throw std::logic_error("Desktop::start: already started");
  auto sh = shared_;
  ui_thread_ = std::thread([sh, main = std::move(main)] {
    int code = main();
    {
      std::lock_guard lock(sh->life_mu);
      if (!sh->exit_code) sh->exit_code = code;
    }
    sh->life_cv.notify_all();
  });
  std::unique_lock lock(sh->life_mu);
  if (!sh->life_cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return sh->setup_done || sh->exit_code.has_value(); })) {
    throw std::runtime_error("Desktop::start: the app did not get through setup");
  }
}

std::optional<int> Desktop::wait_exit(std::chrono::milliseconds real_limit) {
  auto sh = shared_;
  {
    std::unique_lock lock(sh->life_mu);
    if (!sh->life_cv.wait_for(lock, real_limit, [&] { return sh->exit_code.has_value(); })) {
      return std::nullopt;
    }
  }
  if (ui_thread_.joinable()) ui_thread_.join();
  return exit_code();
}

bool Desktop::running() {
  return shared_->loop_running.load() && !shared_->stop_loop.load();
}

std::optional<int> Desktop::exit_code() {
  std::lock_guard lock(shared_->life_mu);
  return shared_->exit_code;
}

App Desktop::app() {
  return shared_->app();
}

void Desktop::settle() {
  if (!shared_->clock->wait_idle(std::chrono::seconds(10))) {
    throw std::runtime_error("Desktop::settle: the app's threads stayed busy");
  }
}

void Desktop::run_for(Duration d) {
  if (!shared_->clock->run_for(d))
    throw std::runtime_error("Desktop::run_for: the app's threads stayed busy");
}

void Desktop::on_ui(std::function<void()> job) {
  if (shared_->on_ui_thread()) {
    job();
    return;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr failure;
  };
  auto done = std::make_shared<Done>();
  auto posted = shared_->post([job = std::move(job), done] {
    try {
      job();
    } catch (...) {
      std::lock_guard lock(done->mu);
      done->failure = std::current_exception();
    }
    {
      std::lock_guard lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  });
  if (!posted) throw std::runtime_error("Desktop::on_ui: " + posted.error());
  std::unique_lock lock(done->mu);
  if (!done->cv.wait_for(lock, std::chrono::seconds(10), [&] { return done->done || !running(); })) {
    throw std::runtime_error("Desktop::on_ui: the UI thread did not run the job");
  }
  if (done->failure) std::rethrow_exception(done->failure);
}

void Desktop::second_instance(std::vector<std::string> args, std::string cwd) {
  on_ui([this, args = std::move(args), cwd = std::move(cwd)] {
    for (const auto& plugin : shared_->spec.plugins) {
      if (auto* si = std::get_if<SingleInstancePlugin>(&plugin); si && si->on_second_instance) {
        App a = shared_->app();
        si->on_second_instance(a, args, cwd);
      }
    }
  });
}

void Desktop::request_exit() {
  auto sh = shared_;
  auto posted = sh->post([sh] {
    App a = sh->app();
    if (a.valid()) static_cast<HeadlessApp&>(a.backend()).exit_requested(std::nullopt);
  });
  if (!posted) throw std::runtime_error("Desktop::request_exit: " + posted.error());
}

std::vector<std::string> Desktop::stderr_lines() {
  std::lock_guard lock(shared_->mu);
  return shared_->stderr_lines;
}
std::vector<EmittedEvent> Desktop::events() {
  std::lock_guard lock(shared_->mu);
  return shared_->events;
}
std::vector<EmittedEvent> Desktop::events(const std::string& name) {
  std::vector<EmittedEvent> out;
  std::lock_guard lock(shared_->mu);
  for (const auto& e : shared_->events) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}
std::vector<Notification> Desktop::notifications() {
  std::lock_guard lock(shared_->mu);
  return shared_->notifications;
}
std::vector<MessageBox> Desktop::message_boxes() {
  std::lock_guard lock(shared_->mu);
  return shared_->message_boxes;
}
std::vector<std::string> Desktop::opened_urls() {
  std::lock_guard lock(shared_->mu);
  return shared_->opened_urls;
}
bool Desktop::autostart_enabled() {
  std::lock_guard lock(shared_->mu);
  return shared_->autostart;
}
std::vector<std::string> Desktop::autostart_calls() {
  std::lock_guard lock(shared_->mu);
  return shared_->autostart_calls;
}
std::vector<InstallerLaunch> Desktop::installers() {
  std::lock_guard lock(shared_->mu);
  return shared_->installers;
}
std::optional<int> Desktop::ended_process() {
  std::lock_guard lock(shared_->mu);
  return shared_->ended_process;
}
int Desktop::restarts() {
  std::lock_guard lock(shared_->mu);
  return shared_->restarts;
}
std::vector<std::string> Desktop::spawned_threads() {
  std::lock_guard lock(shared_->mu);
  return shared_->spawned;
}
std::vector<std::string> Desktop::thread_failures() {
  std::lock_guard lock(shared_->mu);
  return shared_->thread_failures;
}

std::shared_ptr<SimWindow> Desktop::window(const std::string& label) {
  std::lock_guard lock(shared_->windows_mu);
  std::shared_ptr<SimWindow> found;
  for (const auto& w : shared_->windows) {
    if (w->label() == label) found = w;  // the newest with that label
  }
  return found;
}

std::vector<std::string> Desktop::window_labels() {
  std::vector<std::string> out;
  std::lock_guard lock(shared_->windows_mu);
  for (const auto& w : shared_->windows) {
    if (!w->state().destroyed) out.push_back(w->label());
  }
  return out;
}

std::shared_ptr<SimTray> Desktop::tray(const std::string& id) {
  std::lock_guard lock(shared_->windows_mu);
  for (const auto& t : shared_->trays) {
    if (t->id() == id) return t;
  }
  return nullptr;
}

void Desktop::fail_spawns(int count, std::string error) {
  std::lock_guard lock(shared_->mu);
  shared_->spawn_failures = count;
  shared_->spawn_error = std::move(error);
}

void Desktop::fail_posts(bool on) {
  shared_->posts_fail.store(on);
}

void Desktop::fail(const std::string& what, std::optional<std::string> error) {
  std::lock_guard lock(shared_->mu);
  if (error) {
    shared_->failures[what] = *error;
  } else {
    shared_->failures.erase(what);
  }
}

void Desktop::fail_plugin(const std::string& name, std::string error) {
  std::lock_guard lock(shared_->mu);
  shared_->plugin_failures[name] = std::move(error);
}

}  // namespace shell::headless
