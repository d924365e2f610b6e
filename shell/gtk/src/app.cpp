// The application on GTK: the UI loop and its queue, its start and end,
// paths, facilities and restart.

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

Core::Core(Options opts, const AppSpec& app_spec, std::function<App()> app_handle)
    : BackendCore(app_spec, std::move(app_handle), std::move(opts.args), std::move(opts.on_setup_done)) {}

Core::~Core() = default;

void Core::open_queue() {
  // One idle source drains the queue, one job per turn, so that window
  // events still get their turns.
  queue.open(
      [this]() -> Result<void> {
        wake = g_idle_source_new();
        g_source_set_priority(wake, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            wake,
            [](gpointer data) -> gboolean {
              auto* core = static_cast<Core*>(data);
              const bool more =
                  core->queue.run_next([core](std::string_view line) { core->diagnostic(line); });
              return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(wake, nullptr);
        return success();
      },
      [this] {
        g_source_destroy(wake);
        g_source_unref(wake);
        wake = nullptr;
      });
}

// ---------------------------------------------------------------- the app

namespace {

class GtkApp final : public DesktopApp {
 public:
  explicit GtkApp(std::shared_ptr<Core> core) : DesktopApp(core), core_(std::move(core)) {}

  // Paths.
  Result<fs::path> app_data_dir() override {
    auto base = user_data_dir();
    if (!base) return base;
    return *base / core_->spec.context.identifier;
  }
  Result<fs::path> downloads_dir() override { return user_downloads_dir(); }
  Result<fs::path> home_dir() override {
    const char* home = g_get_home_dir();
    if (!home || !*home) return Error{"no home folder"};
    return fs::path(home);
  }

  // Facilities.
  Result<void> open_url(const std::string& url) override { return open_with_default_handler(url); }
  Result<void> autostart_enable() override {
    const auto* plugin = core_->plugin<AutostartPlugin>();
    return autostart_write(core_->spec.context, plugin ? plugin->args : std::vector<std::string>{});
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

  void restart() override {
    const auto& args = core_->args;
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

 protected:
  std::optional<int> start(App&) override {
    auto& core = *core_;
    // The program file, read before an update can replace it (the link
    // then names a deleted file).
    program_file();

    // A second start hands over to the first and ends, before any display.
    const auto* single = core.plugin<SingleInstancePlugin>();
    if (single) {
      core.instance = std::make_unique<SingleInstance>();
      auto first = core.instance->claim(core.spec.context, core.args);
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
    core.open_queue();
    // The desktop's exit request (log-out, kill, Ctrl+C): the program saves
    // its session before it ends.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      signal_sources_.push_back(g_unix_signal_add(sig, &GtkApp::on_signal, core_.get()));
    }
    core.listen_for_second_starts(core.instance.get());
    return std::nullopt;
  }

  int loop() override {
    if (!core_->stopping) g_main_loop_run(core_->loop);
    return core_->stop_code;
  }

  void release() override {
    auto& core = *core_;
    for (guint id : signal_sources_) g_source_remove(id);
    signal_sources_.clear();
    close_all_windows(core);
    release_trays(core);
    core.instance.reset();
  }

  void end_threads() override {
    DesktopApp::end_threads();
    g_main_loop_unref(core_->loop);
    core_->loop = nullptr;
  }

  // The quit has already spent up to 5 s on the session save: the grace
  // keeps the whole of it within 5.5 s.
  std::chrono::milliseconds end_grace() const override { return std::chrono::milliseconds(250); }

  Result<std::shared_ptr<Window>> create_native_window(WindowDesc desc) override {
    return create_gtk_window(core_, std::move(desc));
  }
  Result<std::shared_ptr<TrayIcon>> create_native_tray(TrayDesc desc) override {
    return create_gtk_tray(core_, std::move(desc));
  }

 private:
  static gboolean on_signal(gpointer data) {
    static_cast<Core*>(data)->exit_requested(std::nullopt);
    return G_SOURCE_CONTINUE;
  }

  std::shared_ptr<Core> core_;
  std::vector<guint> signal_sources_;
};

class DesktopBackend final : public Backend {
 public:
  explicit DesktopBackend(Options options) : options_(std::move(options)) {}

  Result<std::shared_ptr<AppBackend>> create(const AppSpec& spec, std::function<App()> handle) override {
    if (created_) return Error{"this process already runs an app"};
    auto core = std::make_shared<Core>(options_, spec, std::move(handle));
    if (!spec.context.short_name.empty()) g_set_prgname(spec.context.short_name.c_str());
    if (!spec.context.product_name.empty()) g_set_application_name(spec.context.product_name.c_str());
    created_ = true;
    return std::shared_ptr<AppBackend>(std::make_shared<GtkApp>(core));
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
