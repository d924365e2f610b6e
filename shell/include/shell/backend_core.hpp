#pragma once

// What the desktop backends share: the app's core (its UI queue, worker
// threads, the stop and the exit request, its windows and tray icons) and
// the app backend over it, whose run is the one run sequence. A backend
// adds its loop and its native state.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/app_run.hpp"
#include "shell/backend.hpp"
#include "shell/channel.hpp"
#include "shell/ui_queue.hpp"
#include "shell/workers.hpp"

namespace shell {

// The errors every backend words alike.
inline constexpr const char* kWindowDestroyed = "the window has been destroyed";
inline constexpr const char* kTrayRemoved = "the tray icon has been removed";
Error app_ended();
Error window_exists(const std::string& label);
Error tray_exists(const std::string& id);
// A call that waits for the UI thread, made on it: it would wait for itself.
Error worker_only(std::string_view what);

// Windows by label, tray icons by id, found from any thread; an object
// leaves once it is gone.
template <class T>
class Registry {
 public:
  void add(std::shared_ptr<T> item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  std::shared_ptr<T> find(const std::string& name) const {
    std::lock_guard lock(mu_);
    for (const auto& item : items_) {
      if (name_of(*item) == name) return item;
    }
    return nullptr;
  }
  // The first for which `match` holds.
  template <class F>
  std::shared_ptr<T> find_if(F match) const {
    std::lock_guard lock(mu_);
    for (const auto& item : items_) {
      if (match(*item)) return item;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<T>> all() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  void remove(const T& item) {
    std::lock_guard lock(mu_);
    std::erase_if(items_, [&](const std::shared_ptr<T>& i) { return i.get() == &item; });
  }
  std::vector<std::shared_ptr<T>> take_all() {
    std::vector<std::shared_ptr<T>> out;
    std::lock_guard lock(mu_);
    out.swap(items_);
    return out;
  }

 private:
  static std::string name_of(const Window& w) { return w.label(); }
  static std::string name_of(const TrayIcon& t) { return t.id(); }

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<T>> items_;
};

// The core of a running app, shared by its parts. The UI thread runs the
// loop and every hook; what other threads reach is guarded.
class BackendCore : public std::enable_shared_from_this<BackendCore> {
 public:
  BackendCore(AppSpec app_spec, std::function<App()> app_handle, std::vector<std::string> app_args,
              std::function<void(App&)> setup_done);
  virtual ~BackendCore();

  const AppSpec spec;
  const std::vector<std::string> args;
  // Told once the setup hook has run, whatever its result (tests).
  const std::function<void(App&)> on_setup_done;
  std::shared_ptr<Clock> clock;

  UiQueue queue;
  std::atomic<std::thread::id> ui_thread{};
  bool stopping = false;  // UI thread
  int stop_code = 0;      // UI thread
  RunEventHook run_hook;  // UI thread

  Registry<Window> windows;
  Registry<TrayIcon> trays;
  WorkerThreads workers;

  bool on_ui() const { return std::this_thread::get_id() == ui_thread.load(); }
  App app() { return handle_ ? handle_() : App(); }
  Result<void> post(std::function<void()> job) { return queue.post(std::move(job)); }
  void diagnostic(std::string_view line);
  Result<void> spawn(std::string name, std::function<void()> body);

  // Runs `job` on the UI thread and returns its result: directly on the UI
  // thread, else by waiting for the loop (a worker-only path).
  template <class T>
  Result<T> ask(std::function<Result<T>()> job) {
    if (on_ui()) return job();
    return post_and_wait<T>(
        clock, [this](std::function<void()> j) { return post(std::move(j)); }, std::move(job));
  }

  // UI thread: the run-event hook may prevent it.
  void exit_requested(std::optional<int> code);
  // UI thread: ends the loop with `code` (the first stop's code stands).
  void stop(int code);
  void dispatch_window_event(const std::shared_ptr<Window>& window, WindowEvent& event);
  // Cancels every wait of the app's workers and joins them; one stuck in a
  // network call is left behind after `grace`.
  void end_threads(std::chrono::milliseconds grace);

  // The first plug-in of type P, if the app has one.
  template <class P>
  const P* plugin() const {
    for (const auto& p : spec.plugins) {
      if (auto* found = std::get_if<P>(&p)) return found;
    }
    return nullptr;
  }

  // Hands what a later start sends to the single-instance plug-in's
  // callback, on the UI thread.
  template <class Instance>
  void listen_for_second_starts(Instance* instance) {
    if (auto handler = second_instance_handler(); handler && instance) instance->listen(std::move(handler));
  }

 protected:
  // UI thread: makes the loop return.
  virtual void quit_loop() = 0;

 private:
  std::function<void(std::vector<std::string>, std::string)> second_instance_handler();

  std::function<App()> handle_;
  RealClock* real_clock_ = nullptr;
  std::mutex err_mu_;
};

// Runs `f` on the native object: at once on the UI thread, else handed to
// it; nothing happens once the object is gone (`alive()`, `gone_text()`).
template <class Self, class F>
Result<void> on_ui_thread(const std::weak_ptr<BackendCore>& weak, std::shared_ptr<Self> self, F f) {
  auto core = weak.lock();
  if (!core) return app_ended();
  if (core->on_ui()) {
    if (!self->alive()) return Error{self->gone_text()};
    f(*self);
    return success();
  }
  return core->post([self, f] {
    if (self->alive()) f(*self);
  });
}

// Asks the native object on the UI thread and returns its answer.
template <class T, class Self, class F>
Result<T> ask_ui_thread(const std::weak_ptr<BackendCore>& weak, std::shared_ptr<Self> self, F f) {
  auto core = weak.lock();
  if (!core) return app_ended();
  return core->ask<T>([self, f]() -> Result<T> {
    if (!self->alive()) return Error{self->gone_text()};
    return f(*self);
  });
}

// act() and query() of a native object of the UI thread, reached from any
// thread: `Self` is shared from this, with alive() and gone_text().
template <class Self>
class UiThreadCalls {
 protected:
  explicit UiThreadCalls(std::weak_ptr<BackendCore> core) : calls_core_(std::move(core)) {}

  template <class F>
  Result<void> act(F f) {
    return on_ui_thread(calls_core_, self(), std::move(f));
  }
  template <class F>
  Result<bool> query(F f) {
    return ask_ui_thread<bool>(calls_core_, self(), std::move(f));
  }

 private:
  std::shared_ptr<Self> self() { return static_cast<Self*>(this)->shared_from_this(); }
  std::weak_ptr<BackendCore> calls_core_;
};

// Worker-only: runs `begin` on the UI thread with the sender of the answer
// and waits for what it sends, for at most `limit` where one is given. An
// answer never sent (the loop ended) is the channel's error.
template <class T>
Result<T> worker_call(const std::weak_ptr<BackendCore>& weak, const char* what,
                      std::function<void(std::shared_ptr<OneShotSender<Result<T>>>)> begin,
                      std::optional<Duration> limit = std::nullopt) {
  auto core = weak.lock();
  if (!core) return app_ended();
  if (core->on_ui()) return worker_only(what);
  auto [tx, rx] = one_shot<Result<T>>(core->clock);
  auto sender = std::make_shared<OneShotSender<Result<T>>>(std::move(tx));
  auto posted = core->post([sender, begin = std::move(begin)] { begin(sender); });
  if (!posted) return posted.error_value();
  sender.reset();
  auto answer = rx.recv_for(limit);
  if (!answer && limit && answer.error() == kRecvTimeout) {
    return Error{std::string(what) + ": the engine did not answer within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*limit).count()) + " s"};
  }
  if (!answer) return answer.error_value();
  return std::move(answer).value();
}

// The app backend of a desktop: the run sequence and what every desktop
// does alike; the backend adds its loop, paths, facilities and natives.
class DesktopApp : public AppBackend, protected RunSteps {
 public:
  explicit DesktopApp(std::shared_ptr<BackendCore> core) : base_(std::move(core)) {}

  int run(App app, RunEventHook on_run_event) override;

  Result<std::filesystem::path> current_dir() override;
  std::vector<std::string> args() override { return base_->args; }

  Result<std::shared_ptr<Window>> create_window(WindowDesc desc) override;
  std::shared_ptr<Window> get_window(const std::string& label) override { return base_->windows.find(label); }
  std::vector<std::shared_ptr<Window>> windows() override { return base_->windows.all(); }

  Result<std::shared_ptr<Menu>> make_menu(std::vector<MenuItem> items) override {
    return menu_of(std::move(items));
  }
  Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayDesc desc) override;
  std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) override { return base_->trays.find(id); }

  Result<void> run_on_main_thread(std::function<void()> job) override { return base_->post(std::move(job)); }
  bool on_main_thread() const override { return base_->on_ui(); }
  Result<void> spawn(std::string name, std::function<void()> body) override {
    return base_->spawn(std::move(name), std::move(body));
  }
  const std::shared_ptr<Clock>& clock() override { return base_->clock; }

  void exit(int code) override;
  void end_process(int code) override;

  void diagnostic(std::string_view line) override { base_->diagnostic(line); }
  void event_emitted(const std::string&, const std::string&) override {}

 protected:
  // UI thread: the native window or tray icon, once no other has its name.
  virtual Result<std::shared_ptr<Window>> create_native_window(WindowDesc desc) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> create_native_tray(TrayDesc desc) = 0;
  // How long the workers get to end once the loop has ended.
  virtual std::chrono::milliseconds end_grace() const = 0;

  void setup_done(App& app) override {
    if (base_->on_setup_done) base_->on_setup_done(app);
  }
  void end_threads() override { base_->end_threads(end_grace()); }

 private:
  std::shared_ptr<BackendCore> base_;
};

}  // namespace shell
