// What the desktop backends share.

#include "shell/backend_core.hpp"

#include <cstdio>
#include <cstdlib>

namespace shell {

namespace fs = std::filesystem;

Error app_ended() {
  return Error{"the app has ended"};
}

Error window_exists(const std::string& label) {
  return Error{"a window with the label `" + label + "` already exists"};
}

Error tray_exists(const std::string& id) {
  return Error{"a tray icon with the id `" + id + "` already exists"};
}

Error worker_only(std::string_view what) {
  return Error{std::string(what) + " waits for the UI thread: call it from a worker"};
}

// ---------------------------------------------------------------- the core

BackendCore::BackendCore(AppSpec app_spec, std::function<App()> app_handle, std::vector<std::string> app_args,
                         std::function<void(App&)> setup_done)
    : spec(std::move(app_spec)),
      args(std::move(app_args)),
      on_setup_done(std::move(setup_done)),
      handle_(std::move(app_handle)) {
  auto real = std::make_shared<RealClock>();
  real_clock_ = real.get();
  clock = std::move(real);
}

BackendCore::~BackendCore() = default;

void BackendCore::diagnostic(std::string_view line) {
  std::lock_guard lock(err_mu_);
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<void> BackendCore::spawn(std::string name, std::function<void()> body) {
  return workers.spawn(std::move(name), std::move(body),
                       [self = shared_from_this()](std::string_view line) { self->diagnostic(line); });
}

void BackendCore::exit_requested(std::optional<int> code) {
  if (exit_passes(run_hook, app(), code)) stop(code.value_or(0));
}

void BackendCore::stop(int code) {
  if (!stopping) {
    stopping = true;
    stop_code = code;
  }
  quit_loop();
}

void BackendCore::dispatch_window_event(const std::shared_ptr<Window>& window, WindowEvent& event) {
  App a = app();
  if (spec.on_window_event && a.valid()) spec.on_window_event(a, window, event);
}

void BackendCore::end_threads(std::chrono::milliseconds grace) {
  real_clock_->cancel();
  workers.end(grace);
}

std::function<void(std::vector<std::string>, std::string)> BackendCore::second_instance_handler() {
  const auto* single = plugin<SingleInstancePlugin>();
  if (!single) return {};
  auto weak = weak_from_this();
  auto callback = single->on_second_instance;
  return [weak, callback](std::vector<std::string> second_args, std::string cwd) {
    auto core = weak.lock();
    if (!core || !callback) return;
    // The loop has ended when the post fails: the second start is too late.
    best_effort(core->post([core, callback, second_args = std::move(second_args), cwd = std::move(cwd)] {
      App a = core->app();
      if (a.valid()) callback(a, second_args, cwd);
    }));
  };
}

// ---------------------------------------------------------------- the app

int DesktopApp::run(App app, RunEventHook on_run_event) {
  auto& core = *base_;
  core.ui_thread.store(std::this_thread::get_id());
  core.run_hook = std::move(on_run_event);
  return run_app(std::move(app),
                 RunContext{core.spec, core.run_hook, core.queue,
                            [&core](std::string_view line) { core.diagnostic(line); }},
                 *this);
}

Result<fs::path> DesktopApp::current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return Error{ec.message()};
  return p;
}

Result<std::shared_ptr<Window>> DesktopApp::create_window(WindowDesc desc) {
  return base_->ask<std::shared_ptr<Window>>([this, desc = std::move(desc)]() mutable {
    if (base_->windows.find(desc.label)) return Result<std::shared_ptr<Window>>(window_exists(desc.label));
    return create_native_window(std::move(desc));
  });
}

Result<std::shared_ptr<TrayIcon>> DesktopApp::create_tray_icon(TrayDesc desc) {
  return base_->ask<std::shared_ptr<TrayIcon>>([this, desc = std::move(desc)]() mutable {
    if (base_->trays.find(desc.id)) return Result<std::shared_ptr<TrayIcon>>(tray_exists(desc.id));
    return create_native_tray(std::move(desc));
  });
}

void DesktopApp::exit(int code) {
  auto core = base_;
  // A post fails only once the loop has ended: there is nothing left to end.
  best_effort(core->post([core, code] { core->exit_requested(code); }));
}

void DesktopApp::end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace shell
