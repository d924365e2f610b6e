#pragma once

// The application handle: cheap to copy, usable from any thread. Windows and
// tray icons are looked up each time they are needed.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/backend.hpp"
#include "shell/clock.hpp"
#include "shell/context.hpp"
#include "shell/facilities.hpp"
#include "shell/json.hpp"
#include "shell/result.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace shell {

namespace detail {
struct AppCore;
}

using EventListener = std::function<void(const std::string& payload_json)>;

class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<detail::AppCore> core);

  bool valid() const { return core_ != nullptr; }

  // Configuration.
  const AppContext& context() const;
  const std::string& product_name() const { return context().product_name; }
  const std::string& version() const { return context().version; }
  const std::string& identifier() const { return context().identifier; }
  // Registrations in the order the builder received them.
  const std::vector<std::string>& registrations() const;

  // Paths. The data directory is the per-user application data folder joined
  // with the identifier; it may fail when the desktop cannot tell it.
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> current_dir() const;
  Result<std::filesystem::path> downloads_dir() const;
  Result<std::filesystem::path> home_dir() const;
  std::vector<std::string> args() const;  // the program path first

  // Managed state: one value per type, registered once (a second registration
  // is refused), reachable from every handler.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Windows.
  Result<std::shared_ptr<Window>> create_window(WindowDesc desc) const;
  std::shared_ptr<Window> get_window(const std::string& label) const;  // null: none
  std::vector<std::shared_ptr<Window>> windows() const;

  // Tray.
  Result<std::shared_ptr<Menu>> make_menu(std::vector<MenuItem> items) const;
  Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayDesc desc) const;
  std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) const;  // null: none

  // Events: the payload goes to every listener of the event, synchronously on
  // the emitting thread, as JSON text. There is no route from events to pages.
  Result<void> emit(const std::string& event, const json::Json& payload) const;
  void listen(const std::string& event, EventListener listener) const;

  // Threads and time.
  // Queues `job` for the UI thread; fails when the loop is gone.
  Result<void> run_on_main_thread(std::function<void()> job) const;
  bool on_main_thread() const;
  // A plain thread; `name` may be empty. Fails when no thread can be started.
  Result<void> spawn(std::string name, std::function<void()> body) const;
  const std::shared_ptr<Clock>& clock() const;

  // Facilities (each needs its plug-in).
  Result<void> open_url(const std::string& url) const;
  Result<void> autostart_enable() const;
  Result<void> autostart_disable() const;
  Result<bool> autostart_is_enabled() const;
  Result<void> notify(const std::string& title, const std::string& body) const;
  // The same, and a click on it shows `file` in its folder.
  Result<void> notify_file(const std::string& title, const std::string& body,
                           const std::filesystem::path& file) const;
  // Information icon, one OK button, no owner window; does not wait for it.
  Result<void> message_box(const std::string& title, const std::string& text) const;
  Result<void> start_installer(const InstallerLaunch& launch) const;

  // Lifecycle. exit asks the loop to end with `code`; the run-event hook sees
  // the request and may prevent it. end_process ends the process at once and
  // does not return.
  void exit(int code) const;
  void restart() const;
  void end_process(int code) const;

  // One line on the app's standard error.
  void diagnostic(std::string_view line) const;

  AppBackend& backend() const;

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;

  std::shared_ptr<detail::AppCore> core_;
};

class BuiltApp {
 public:
  explicit BuiltApp(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  App handle() const { return App(core_); }
  // Runs the app on the calling thread, which becomes the UI thread.
  int run(RunEventHook on_run_event);

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend);

  Builder& plugin(Plugin plugin);
  Builder& on_page_load(AppPageLoadHook hook);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);

  Result<BuiltApp> build(AppContext context);

 private:
  std::shared_ptr<Backend> backend_;
  AppSpec spec_;
};

}  // namespace shell
