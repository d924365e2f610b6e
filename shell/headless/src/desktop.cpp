// The test's side of the simulated desktop: starting and ending the app, driving its
// UI thread and clock, and reading back what the program did.

#include <random>
#include <stdexcept>

#include "app.hpp"

namespace shell::headless {

namespace fs = std::filesystem;

namespace {

// Starts the program on a thread of its own, steers it from the test thread and hands back copies
// of what it did. Everything passes through the shared state: life_mu and life_cv carry the start
// and the end, mu guards the records and injected failures, and windows_mu the windows and trays.
// Work for the UI thread is posted to its queue, and waits on the test side are limited in real
// time, while the program's own delays follow the fake clock. A test calls start(), acts, lets the
// app settle, reads the records and finally waits for the exit.
fs::path make_temp_root() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() / ("vt-headless-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory() gives false for a folder that already exists, so a name in use leads to
    // another try instead of sharing a folder that the destructor would later delete.
    if (fs::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

}  // namespace

Desktop::Desktop(Options options) : options_(std::move(options)) {
  if (options_.root.empty()) {
    root_ = make_temp_root();
    owns_root_ = true;
  } else {
    root_ = options_.root;
  }
  // Only these two folders are made here; the data folder and Downloads are not, so code that
  // needs them cannot count on this constructor.
  fs::create_directories(root_ / "cwd");
  fs::create_directories(root_ / "home");
  shared_ = std::make_shared<Shared>();
  shared_->options = options_;
  shared_->root = root_;
  shared_->clock = std::make_shared<FakeClock>(options_.start_time);
  backend_ = make_backend(shared_);
}

Desktop::~Desktop() {
  if (ui_thread_.joinable()) {
    // Covers a test that leaves without waiting for the exit: destroying a std::thread that is
    // still joinable would terminate the test process.
    shared_->stop(0);
    ui_thread_.join();
  }
  // Hooks captured app handles; without the loop nothing else drops them.
  shared_->handle = nullptr;
  // Only done after the join, since the UI thread uses the spec without a lock.
  shared_->spec = AppSpec{};
  // A root chosen by the caller is left in place. Errors go into ec, because a destructor must not
  // throw.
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
  // The thread holds the shared state itself and does not touch the Desktop object.
  auto sh = shared_;
  ui_thread_ = std::thread([sh, main = std::move(main)] {
    int code = main();
    {
      std::lock_guard lock(sh->life_mu);
      // Normally run() has already stored the code, and that one stays. The return value of main
      // counts when no loop ran to its end: if the build fails and main returns 1, the exit code
      // is 1 and start() wakes without setup having finished.
      if (!sh->exit_code) sh->exit_code = code;
    }
    sh->life_cv.notify_all();
  });
  // Returning normally therefore does not prove that setup succeeded; the app may have ended
  // already, which exit_code() tells.
  std::unique_lock lock(sh->life_mu);
  if (!sh->life_cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return sh->setup_done || sh->exit_code.has_value(); })) {
    throw std::runtime_error("Desktop::start: the app did not get through setup");
  }
}

std::optional<int> Desktop::wait_exit(std::chrono::milliseconds real_limit) {
  auto sh = shared_;
  {
    // The lock has to be released before the join, because the UI thread takes life_mu once more
    // after main returns.
    std::unique_lock lock(sh->life_mu);
    if (!sh->life_cv.wait_for(lock, real_limit, [&] { return sh->exit_code.has_value(); })) {
      return std::nullopt;
    }
  }
  if (ui_thread_.joinable()) ui_thread_.join();
  return exit_code();
}

bool Desktop::running() {
  // True from the beginning of run(), so during setup as well, and false as soon as a stop is
  // asked for, even while teardown is still going on.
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
  // Threads sleeping until a later fake time count as idle; their delays pass only when the clock
  // is moved.
  if (!shared_->clock->wait_idle(std::chrono::seconds(10))) {
    throw std::runtime_error("Desktop::settle: the app's threads stayed busy");
  }
}

void Desktop::run_for(Duration d) {
  // With delays of 50 ms and 120 ms pending, run_for(100 ms) wakes the first and leaves the second
  // with 20 ms to go. The real-time limit applies to each step, not to the whole call.
  if (!shared_->clock->run_for(d))
    throw std::runtime_error("Desktop::run_for: the app's threads stayed busy");
}

void Desktop::on_ui(std::function<void()> job) {
  // On the UI thread the job runs directly, since waiting there for its own queue would block for
  // good.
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
  // Shared with the posted job, which may still finish after this call has given up waiting.
  auto done = std::make_shared<Done>();
  auto posted = shared_->post([job = std::move(job), done] {
    try {
      job();
    } catch (...) {
      std::lock_guard lock(done->mu);
      // Kept for the waiting caller, so a failing job shows up in the test and not in
      // thread_failures().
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
  // An app that stopped also ends the wait. The job may then have been dropped, so a normal return
  // does not prove that it ran.
  if (!done->cv.wait_for(lock, std::chrono::seconds(10), [&] { return done->done || !running(); })) {
    throw std::runtime_error("Desktop::on_ui: the UI thread did not run the job");
  }
  if (done->failure) std::rethrow_exception(done->failure);
}

void Desktop::second_instance(std::vector<std::string> args, std::string cwd) {
  // Goes through on_ui(), so the hooks have run when this returns, and an exception from one of
  // them reaches the test.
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
  // Returns without waiting for the app to end, as the exit hook may refuse. The job holds the
  // shared state, so it does not depend on this object.
  auto posted = sh->post([sh] {
    App a = sh->app();
    if (a.valid()) request_app_exit(a);
  });
  if (!posted) throw std::runtime_error("Desktop::request_exit: " + posted.error());
}

std::vector<std::string> Desktop::stderr_lines() {
  // Like the readers below, returns a copy made under the lock, so it does not change while the
  // program goes on. Call settle() first to include work still under way.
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
  // None when the app ended through its loop; exit_code() has a value in both cases.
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
    // New windows are added at the end, so the last match is the newest, whether destroyed or not.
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
    // The first match is enough, because create_tray_icon() refuses a second tray with the same
    // id.
    if (t->id() == id) return t;
  }
  return nullptr;
}

void Desktop::fail_spawns(int count, std::string error) {
  std::lock_guard lock(shared_->mu);
  // Replaces the count left from an earlier call rather than adding to it.
  shared_->spawn_failures = count;
  shared_->spawn_error = std::move(error);
}

void Desktop::fail_posts(bool on) {
  shared_->posts_fail.store(on);
}

void Desktop::fail(const std::string& what, std::optional<std::string> error) {
  std::lock_guard lock(shared_->mu);
  // The key must be the exact text that the backend asks for, such as "create-window".
  set_failure(shared_->failures, what, std::move(error));
}

void Desktop::fail_plugin(const std::string& name, std::string error) {
  std::lock_guard lock(shared_->mu);
  // Looked up only while the app is being created, so it has to be set before that.
  shared_->plugin_failures[name] = std::move(error);
}

}  // namespace shell::headless
