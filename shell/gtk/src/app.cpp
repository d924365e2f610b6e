// The application on GTK: the UI loop, posts, threads, lifecycle and paths.

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "core.hpp"
#include "facilities.hpp"
#include "single_instance.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- Core

Core::~Core() = default;

Result<void> Core::post(std::function<void()> job) {
  return queue.post(std::move(job));
}

void Core::diagnostic(std::string_view line) {
  std::lock_guard lock(err_mu);
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<void> Core::spawn(std::string name, std::function<void()> body) {
  return workers.spawn(std::move(name), std::move(body),
                       [self = shared_from_this()](std::string_view line) { self->diagnostic(line); });
}

void Core::exit_requested(std::optional<int> code) {
  RunEvent event{RunEvent::Kind::exit_requested, code};
  App a = app();
  if (run_hook && a.valid()) run_hook(a, event);
  if (!event.exit_prevented) stop(code.value_or(0));
}

void Core::stop(int code) {
  if (!stopping) {
    stopping = true;
    stop_code = code;
  }
  if (loop) g_main_loop_quit(loop);
}

// ---------------------------------------------------------------- the app

namespace {

// How long the app's workers get to end once the loop has ended.
constexpr auto kEndGrace = std::chrono::milliseconds(250);

class DesktopApp final : public AppBackend {
 public:
  explicit DesktopApp(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  int run(App app, RunEventHook on_run_event) override {
    auto& core = *core_;
    (void)program_file();
    core.ui_thread.store(std::this_thread::get_id());
    core.run_hook = std::move(on_run_event);

    // A second start hands over to the first and ends, before any display.
    const SingleInstancePlugin* single = nullptr;
    for (const auto& plugin : core.spec.plugins) {
      if (auto* si = std::get_if<SingleInstancePlugin>(&plugin)) single = si;
    }
    if (single) {
      core.instance = std::make_unique<SingleInstance>();
      auto first = core.instance->claim(core.spec.context, core.options.args);
      if (!first) {
        core.diagnostic("[shell] single instance: " + first.error());
      } else if (!*first) {
        return 0;
      }
    }

    if (!gtk_init_check(nullptr, nullptr)) {
      core.diagnostic("error: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
      return 101;
    }

    core.loop = g_main_loop_new(nullptr, FALSE);
    core.queue.open();
    // The desktop's exit request (log-out, kill, Ctrl+C): the program saves
    // its session before it ends.
    std::vector<guint> signal_sources;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      signal_sources.push_back(g_unix_signal_add(sig, &DesktopApp::on_signal, core_.get()));
    }
    if (single && core.instance) {
      auto weak = std::weak_ptr<Core>(core_);
      auto callback = single->on_second_instance;
      core.instance->listen([weak, callback](std::vector<std::string> args, std::string cwd) {
        auto c = weak.lock();
        if (!c || !callback) return;
        (void)c->post([c, callback, args = std::move(args), cwd = std::move(cwd)] {
          App a = c->app();
          if (a.valid()) callback(a, args, cwd);
        });
      });
    }

    int code = 0;
    bool setup_ok = true;
    if (core.spec.setup) {
      auto r = core.spec.setup(app);
      if (!r) {
        core.diagnostic("error while running setup: " + r.error());
        setup_ok = false;
        code = 1;
      }
    }
    if (core.options.on_setup_done) core.options.on_setup_done(app);

    if (setup_ok) {
      RunEvent ready{RunEvent::Kind::ready, std::nullopt};
      if (core.run_hook) core.run_hook(app, ready);
      if (!core.stopping) g_main_loop_run(core.loop);
      code = core.stop_code;
      RunEvent done{RunEvent::Kind::exit, code};
      if (core.run_hook) core.run_hook(app, done);
    }

    core.queue.close();  // the jobs not run are dropped here, outside its lock
    for (guint id : signal_sources) g_source_remove(id);
    close_all_windows(core);
    release_trays(core);
    core.instance.reset();
    end_threads();
    g_main_loop_unref(core.loop);
    core.loop = nullptr;
    return code;
  }

  // Paths.
  Result<fs::path> app_data_dir() override {
    auto base = user_data_dir();
    if (!base) return base;
    return *base / core_->spec.context.identifier;
  }
  Result<fs::path> current_dir() override {
    std::error_code ec;
    auto p = fs::current_path(ec);
    if (ec) return Error{ec.message()};
    return p;
  }
  Result<fs::path> downloads_dir() override { return user_downloads_dir(); }
  Result<fs::path> home_dir() override {
    const char* home = g_get_home_dir();
    if (!home || !*home) return Error{"no home folder"};
    return fs::path(home);
  }
  std::vector<std::string> args() override { return core_->options.args; }

  // Windows.
  Result<std::shared_ptr<Window>> create_window(WindowDesc desc) override {
    auto core = core_;
    return core->ask<std::shared_ptr<Window>>(
        [core, desc = std::move(desc)]() mutable { return create_gtk_window(core, std::move(desc)); });
  }
  std::shared_ptr<Window> get_window(const std::string& label) override { return find_window(*core_, label); }
  std::vector<std::shared_ptr<Window>> windows() override { return live_windows(*core_); }

  // Tray.
  Result<std::shared_ptr<Menu>> make_menu(std::vector<MenuItem> items) override {
    return menu_of(std::move(items));
  }
  Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayDesc desc) override {
    auto core = core_;
    return core->ask<std::shared_ptr<TrayIcon>>(
        [core, desc = std::move(desc)]() mutable { return create_gtk_tray(core, std::move(desc)); });
  }
  std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) override { return find_tray(*core_, id); }

  // Threads and time.
  Result<void> run_on_main_thread(std::function<void()> job) override { return core_->post(std::move(job)); }
  bool on_main_thread() const override { return core_->on_ui(); }
  Result<void> spawn(std::string name, std::function<void()> body) override {
    return core_->spawn(std::move(name), std::move(body));
  }
  const std::shared_ptr<Clock>& clock() override { return core_->clock; }

  // Facilities.
  Result<void> open_url(const std::string& url) override { return open_with_default_handler(url); }
  Result<void> autostart_enable() override {
    std::vector<std::string> extra;
    for (const auto& plugin : core_->spec.plugins) {
      if (auto* a = std::get_if<AutostartPlugin>(&plugin)) extra = a->args;
    }
    return autostart_write(core_->spec.context, extra);
  }
  Result<void> autostart_disable() override { return autostart_remove(core_->spec.context); }
  Result<bool> autostart_is_enabled() override { return autostart_present(core_->spec.context); }
  Result<void> notify(const std::string& title, const std::string& body) override {
    return send_notification(*core_, title, body, std::nullopt);
  }
  Result<void> notify_file(const std::string& title, const std::string& body,
                           const std::filesystem::path& file) override {
    return send_notification(*core_, title, body, file);
  }
  Result<void> message_box(const std::string& title, const std::string& text) override {
    if (core_->on_ui()) {
      show_message_box(title, text);
      return success();
    }
    return core_->post([title, text] { show_message_box(title, text); });
  }
  Result<void> start_installer(const InstallerLaunch& launch) override {
    if (!launch.wait) return Error{"a Windows installer cannot run on Linux: " + launch.file.string()};
    return install_package(launch);
  }

  // Lifecycle.
  void exit(int code) override {
    auto core = core_;
    // A post fails only once the loop has ended: there is nothing left to end.
    (void)core->post([core, code] { core->exit_requested(code); });
  }

  void restart() override {
    const auto& args = core_->options.args;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // The lock and the socket are close-on-exec: the new image claims them anew.
    if (!args.empty()) {
      std::error_code ec;
      if (fs::exists(program_file(), ec)) execv(program_file().c_str(), argv.data());
      execv("/proc/self/exe", argv.data());
    }
    core_->diagnostic(std::string("[shell] restart failed: ") + std::strerror(errno));
    end_process(1);
  }

  void end_process(int code) override {
    std::fflush(nullptr);
    std::_Exit(code);
  }

  void diagnostic(std::string_view line) override { core_->diagnostic(line); }
  void event_emitted(const std::string&, const std::string&) override {}

 private:
  static gboolean on_signal(gpointer data) {
    auto* core = static_cast<Core*>(data);
    core->exit_requested(std::nullopt);
    return G_SOURCE_CONTINUE;
  }

  // Cancels every wait of the app's workers and joins them; one stuck in
  // a network call is left behind after a short grace. The quit has already
  // spent up to 5 s on the session save: the grace keeps the whole of it
  // within 5.5 s.
  void end_threads() {
    if (core_->real_clock) core_->real_clock->cancel();
    core_->workers.end(kEndGrace);
  }

  std::shared_ptr<Core> core_;
};

class DesktopBackend final : public Backend {
 public:
  explicit DesktopBackend(Options options) : options_(std::move(options)) {}

  Result<std::shared_ptr<AppBackend>> create(const AppSpec& spec, std::function<App()> handle) override {
    if (created_) return Error{"this process already runs an app"};
    auto core = std::make_shared<Core>();
    core->options = options_;
    core->spec = spec;
    core->handle = std::move(handle);
    auto clock = std::make_shared<RealClock>();
    core->real_clock = clock.get();
    core->clock = clock;
    if (!spec.context.short_name.empty()) g_set_prgname(spec.context.short_name.c_str());
    if (!spec.context.product_name.empty()) g_set_application_name(spec.context.product_name.c_str());
    created_ = true;
    return std::shared_ptr<AppBackend>(std::make_shared<DesktopApp>(core));
  }

 private:
  Options options_;
  bool created_ = false;
};

}  // namespace

std::shared_ptr<Backend> make_backend(Options options) {
  return std::make_shared<DesktopBackend>(std::move(options));
}

}  // namespace shell::gtk
