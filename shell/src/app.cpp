#include "shell/app.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>

#include "shell/opener.hpp"

namespace shell {

namespace detail {

struct AppCore {
  AppSpec spec;
  std::shared_ptr<AppBackend> backend;

  std::mutex state_mu;
  // Hashed, not ordered: where type names are not merged (Windows), the
  // order of type_index mixes name and address comparisons and is not a
  // strict weak order, so an ordered map loses entries.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // Held only while the list is changed or copied, never while a listener runs.
  std::mutex listeners_mu;
  // One event name may have several listeners. They are shared so that emit can keep its targets
  // alive after letting go of the lock.
  std::multimap<std::string, std::shared_ptr<EventListener>> listeners;

  // Hooks and listeners hold app handles; dropping them here breaks the cycles
  // once the loop has ended.
  void release() {
    // Hooks may hold handles to this very app.
    spec.setup = nullptr;
    spec.on_page_load = nullptr;
    spec.on_window_event = nullptr;
    // From here on the calls that need a plug-in answer that it is not registered; the context and
    // the list of registrations stay readable.
    spec.plugins.clear();
    {
      std::lock_guard lock(listeners_mu);
      listeners.clear();
    }
    // Values whose last reference is here are destroyed with the lock held, so their destructors
    // must not look up app state.
    std::lock_guard lock(state_mu);
    states.clear();
  }
};

}  // namespace detail

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

// Either half can be absent: a handle made from an expired weak pointer has no core, and a core
// has no backend until build has stored it.
AppBackend& App::backend() const {
  if (!core_ || !core_->backend) throw std::logic_error("shell::App: empty handle");
  return *core_->backend;
}

const AppContext& App::context() const {
  return core_->spec.context;
}
const std::vector<std::string>& App::registrations() const {
  return core_->spec.registrations;
}

Result<std::filesystem::path> App::app_data_dir() const {
  return backend().app_data_dir();
}
Result<std::filesystem::path> App::current_dir() const {
  return backend().current_dir();
}
Result<std::filesystem::path> App::downloads_dir() const {
  return backend().downloads_dir();
}
Result<std::filesystem::path> App::home_dir() const {
  return backend().home_dir();
}
std::vector<std::string> App::args() const {
  return backend().args();
}

// The first value of a type stays: a second one for the same type is not stored, and the result is
// false.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mu);
  return core_->states.emplace(type, std::move(value)).second;
}

// Hands out a shared reference, so a value in use outlives the clearing at the end of run. Null
// when nothing was stored for the type.
std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mu);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> App::create_window(WindowDesc desc) const {
  return backend().create_window(std::move(desc));
}
std::shared_ptr<Window> App::get_window(const std::string& label) const {
  return backend().get_window(label);
}
std::vector<std::shared_ptr<Window>> App::windows() const {
  return backend().windows();
}

Result<std::shared_ptr<Menu>> App::make_menu(std::vector<MenuItem> items) const {
  return backend().make_menu(std::move(items));
}
Result<std::shared_ptr<TrayIcon>> App::create_tray_icon(TrayDesc desc) const {
  return backend().create_tray_icon(std::move(desc));
}
std::shared_ptr<TrayIcon> App::tray_by_id(const std::string& id) const {
  return backend().tray_by_id(id);
}

// The payload is serialised once, up front, so one that cannot be turned into text fails before
// the backend or a listener has seen the event.
Result<void> App::emit(const std::string& event, const json::Json& payload) const {
  std::string text;
  try {
    text = payload.dump();
  } catch (const json::Json::exception& e) {
    return Error{std::string("event payload: ") + e.what()};
  }
  // Copied under the lock and called without it, so a listener may itself call listen or emit. One
  // added meanwhile first hears the next event.
  std::vector<std::shared_ptr<EventListener>> targets;
  {
    std::lock_guard lock(core_->listeners_mu);
    auto [first, last] = core_->listeners.equal_range(event);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  }
  backend().event_emitted(event, text);
  // Runs on the calling thread, in the order of registration; an exception from one listener
  // reaches the caller and skips those after it.
  for (const auto& listener : targets) (*listener)(text);
  return success();
}

void App::listen(const std::string& event, EventListener listener) const {
  std::lock_guard lock(core_->listeners_mu);
  core_->listeners.emplace(event, std::make_shared<EventListener>(std::move(listener)));
}

Result<void> App::run_on_main_thread(std::function<void()> job) const {
  return backend().run_on_main_thread(std::move(job));
}
bool App::on_main_thread() const {
  return backend().on_main_thread();
}
Result<void> App::spawn(std::string name, std::function<void()> body) const {
  return backend().spawn(std::move(name), std::move(body));
}
const std::shared_ptr<Clock>& App::clock() const {
  return backend().clock();
}

namespace {
// Matches by plugin_name, so the names passed in below must be spelled exactly as that function
// returns them.
bool has_plugin(const AppSpec& spec, const std::string& name) {
  for (const auto& p : spec.plugins) {
    if (plugin_name(p) == name) return true;
  }
  return false;
}
Error missing_plugin(const std::string& name) {
  return Error{"the " + name + " plug-in is not registered"};
}
}  // namespace

Result<void> App::open_url(const std::string& url) const {
  if (!has_plugin(core_->spec, "opener")) return missing_plugin("opener");
  return backend().open_url(plain_mail_link(url));
}
Result<void> App::autostart_enable() const {
  if (!has_plugin(core_->spec, "autostart")) return missing_plugin("autostart");
  return backend().autostart_enable();
}
Result<void> App::autostart_disable() const {
  if (!has_plugin(core_->spec, "autostart")) return missing_plugin("autostart");
  return backend().autostart_disable();
}
Result<bool> App::autostart_is_enabled() const {
  if (!has_plugin(core_->spec, "autostart")) return missing_plugin("autostart");
  return backend().autostart_is_enabled();
}
Result<void> App::notify(const std::string& title, const std::string& body) const {
  if (!has_plugin(core_->spec, "notification")) return missing_plugin("notification");
  return backend().notify(title, body);
}
Result<void> App::notify_file(const std::string& title, const std::string& body,
                              const std::filesystem::path& file) const {
  if (!has_plugin(core_->spec, "notification")) return missing_plugin("notification");
  return backend().notify_file(title, body, file);
}
Result<void> App::message_box(const std::string& title, const std::string& text) const {
  return backend().message_box(title, text);
}
Result<void> App::start_installer(const InstallerLaunch& launch) const {
  return backend().start_installer(launch);
}

void App::exit(int code) const {
  backend().exit(code);
}
void App::restart() const {
  backend().restart();
}
void App::end_process(int code) const {
  backend().end_process(code);
}
void App::diagnostic(std::string_view line) const {
  backend().diagnostic(line);
}

// The core is emptied only after the backend's loop has returned, since the hooks are needed until
// then.
int BuiltApp::run(RunEventHook on_run_event) {
  int code = core_->backend->run(App(core_), std::move(on_run_event));
  core_->release();
  return code;
}

Builder::Builder(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

// The name is taken before the plug-in is moved away. Adding the same kind twice keeps both
// entries.
Builder& Builder::plugin(Plugin plugin) {
  spec_.registrations.push_back(plugin_name(plugin));
  spec_.plugins.push_back(std::move(plugin));
  return *this;
}

// A later hook replaces an earlier one, yet each call adds its own line to the registrations; the
// two setters below do the same.
Builder& Builder::on_page_load(AppPageLoadHook hook) {
  spec_.registrations.emplace_back("page-load hook");
  spec_.on_page_load = std::move(hook);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  spec_.registrations.emplace_back("setup hook");
  spec_.setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  spec_.registrations.emplace_back("window-event hook");
  spec_.on_window_event = std::move(hook);
  return *this;
}

// Moves the collected spec out, so a builder is good for one build.
Result<BuiltApp> Builder::build(AppContext context) {
  auto core = std::make_shared<detail::AppCore>();
  spec_.context = std::move(context);
  core->spec = std::move(spec_);
  std::weak_ptr<detail::AppCore> weak = core;
  // The spec must already be in the core, because the backend is created from it there. The
  // callback holds the core weakly: the core owns the backend, and a strong reference kept by the
  // backend would close a cycle.
  auto backend = backend_->create(core->spec, [weak] { return App(weak.lock()); });
  if (!backend) return backend.error_value();
  core->backend = std::move(backend).value();
  return BuiltApp(core);
}

}  // namespace shell
