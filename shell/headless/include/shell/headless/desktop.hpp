#pragma once

// The headless backend: an in-process simulation of the desktop for one app,
// and the drivers through which a test acts as the user and reads what the
// program did.
//
//   shell::headless::Desktop desktop;
//   desktop.start([&] { return run_my_app(desktop.backend()); });
//   desktop.tray("main-tray")->choose("quit");
//   EXPECT_EQ(desktop.wait_exit(), 0);
//
// The app runs on its own UI thread; driver calls post to it and wait. Time is
// a FakeClock: run_for() lets the program's delays pass without real waiting.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/headless/fake_clock.hpp"

namespace shell::headless {

class SimWindow;
class SimWebView;
class SimTray;

struct Options {
  // Folder for the simulated user's files; empty: a fresh temporary folder,
  // removed with the Desktop.
  std::filesystem::path root;
  bool data_dir_fails = false;  // the desktop cannot tell the data folder
  bool current_dir_fails = false;
  bool downloads_dir_fails = false;
  bool home_dir_fails = false;
  std::vector<std::string> args = {"/usr/bin/veltro-tessera"};
  bool native_windows = true;                                          // windows offer the native steps
  TimePoint start_time = TimePoint(std::chrono::seconds(1797249600));  // 2026-12-14 12:00 UTC
  bool echo_stderr = false;  // also print diagnostics (or set VT_ECHO_STDERR=1)
};

struct EmittedEvent {
  std::string name;
  std::string payload;  // JSON text
  bool operator==(const EmittedEvent&) const = default;
};

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

struct MessageBox {
  std::string title;
  std::string text;
  bool operator==(const MessageBox&) const = default;
};

// Steps of the web engine's cookie manager that a test can make fail.
enum class CookieStep {
  core,
  cookie_interface,
  cookie_manager,
  create,
  set_expires,
  set_http_only,
  set_secure,
  set_same_site,
  add_or_update,
};

class Desktop {
 public:
  explicit Desktop(Options options = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  std::shared_ptr<Backend> backend();
  FakeClock& clock();
  const Options& options() const { return options_; }

  // The simulated user's folders.
  std::filesystem::path root() const { return root_; }
  std::filesystem::path data_root() const { return root_ / "appdata"; }
  // data_root() / identifier (known once an app was created; "" before).
  std::filesystem::path data_dir();
  std::filesystem::path current_dir() const { return root_ / "cwd"; }
  std::filesystem::path home_dir() const { return root_ / "home"; }
  std::filesystem::path downloads_dir() const { return root_ / "home" / "Downloads"; }

  // Runs `main` on a new thread (it builds and runs an app on backend(); that
  // thread becomes the UI thread) and waits until setup has finished or the
  // app has ended. Throws when neither happens in time.
  void start(std::function<int()> main);
  // Waits (real time) for the app to end; its exit code, or none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds real_limit = std::chrono::seconds(10));
  bool running();
  std::optional<int> exit_code();
  App app();

  // Waits until the app's threads have nothing to do at the current fake
  // time; throws when they stay busy.
  void settle();
  // Lets fake time pass, deadline by deadline.
  void run_for(Duration d);

  // Runs `job` on the UI thread and waits for it.
  void on_ui(std::function<void()> job);

  // The desktop acting.
  void second_instance(std::vector<std::string> args, std::string cwd);
  void request_exit();  // an exit request not made by the program

  // What the program did.
  std::vector<std::string> stderr_lines();
  std::vector<EmittedEvent> events();
  std::vector<EmittedEvent> events(const std::string& name);
  std::vector<Notification> notifications();
  std::vector<MessageBox> message_boxes();
  std::vector<std::string> opened_urls();
  bool autostart_enabled();
  std::vector<std::string> autostart_calls();  // "enable" / "disable", in order
  std::vector<InstallerLaunch> installers();
  std::optional<int> ended_process();  // end_process was called with this code
  int restarts();
  std::vector<std::string> spawned_threads();  // names, in start order ("" unnamed)
  std::vector<std::string> thread_failures();  // exceptions that escaped a thread

  // Windows (also destroyed ones) and tray icons.
  std::shared_ptr<SimWindow> window(const std::string& label);
  std::vector<std::string> window_labels();  // live windows
  std::shared_ptr<SimTray> tray(const std::string& id);

  // Failures to inject.
  void fail_spawns(int count, std::string error = "Resource temporarily unavailable");
  void fail_posts(bool on);
  // "opener", "notification", "autostart", "message-box", "installer",
  // "make-menu", "create-tray", "create-window"; none clears.
  void fail(const std::string& what, std::optional<std::string> error);
  // A plug-in whose registration fails (the build then fails).
  void fail_plugin(const std::string& name, std::string error);

  // Used by the backend.
  struct Shared;
  std::shared_ptr<Shared> shared() { return shared_; }

 private:
  Options options_;
  std::filesystem::path root_;
  bool owns_root_ = false;
  std::thread ui_thread_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Backend> backend_;
};

// A simulated window: its state, and the user's actions on it.
class SimWindow : public Window {
 public:
  struct State {
    WindowDesc desc;  // as created (hooks included)
    bool visible = false;
    bool minimised = false;
    bool maximised = false;
    bool focused = false;
    bool always_on_top = false;
    bool decorations = true;
    bool shadow = true;
    std::optional<Rgba> background;
    bool layered = false;
    std::optional<std::uint8_t> alpha;
    int frame_refreshes = 0;
    bool destroyed = false;
    std::vector<std::string> ops;  // every operation asked of the window, in order
  };

  SimWindow(std::weak_ptr<Desktop::Shared> shared, WindowDesc desc, bool native);
  ~SimWindow() override;

  State state();
  std::vector<std::string> ops();
  void clear_ops();
  std::shared_ptr<SimWebView> sim_webview() { return webview_; }

  // The user: clicks the close button (true when the window closed), focuses
  // or leaves it, minimises it.
  bool request_close();
  void user_focus(bool focused);
  void user_minimise();

  // Make an operation ("show", "set_focus", "set_background_color",
  // "set_alpha", ...) fail; none clears.
  void fail_op(const std::string& op, std::optional<std::string> error);

  // shell::Window
  std::string label() const override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<bool> is_maximized() override;
  Result<bool> is_visible() override;
  Result<void> set_focus() override;
  Result<void> set_always_on_top(bool on) override;
  Result<void> set_decorations(bool on) override;
  Result<void> set_shadow(bool on) override;
  Result<void> set_background_color(Rgba color) override;
  Result<void> destroy() override;
  std::shared_ptr<WebView> webview() override;
  NativeWindow* native() override;

  // Backend side.
  void attach_webview(std::shared_ptr<SimWebView> webview) { webview_ = std::move(webview); }
  void mark_destroyed();

 private:
  class Native;
  Result<void> op(const std::string& name, const std::function<void(State&)>& change);
  void queue_focus_event(bool focused);

  std::weak_ptr<Desktop::Shared> shared_;
  std::string label_;
  std::mutex mu_;
  State st_;
  std::map<std::string, std::string> failures_;
  std::shared_ptr<SimWebView> webview_;
  std::unique_ptr<Native> native_;
};

// A simulated web view: page, scripts, cookie store, and the page's actions.
class SimWebView : public WebView {
 public:
  SimWebView(std::weak_ptr<Desktop::Shared> shared, std::string label);

  // Observed.
  std::string current_url();
  std::vector<std::string> history();    // committed navigations
  std::vector<std::string> cancelled();  // navigations the hook cancelled
  std::vector<std::string> evaluated_scripts();
  std::vector<std::string> popups();  // pop-ups the page asked for
  std::vector<Cookie> cookie_store();
  std::optional<Rgba> background();
  int browsing_data_clears();
  int listings();  // times the store was listed through the WebView

  // The page (all wait until the UI thread has handled them).
  // Navigates as the page would; false when the navigation was cancelled.
  bool navigate_as_page(const std::string& url);
  // A pop-up, asked for by the user's click (`user_gesture`) or by a script
  // alone, of the top-level page or of one of its frames.
  void open_popup(const std::string& url, bool user_gesture, bool from_top_level = true);
  // The destination the program chose; none when it refused the download.
  std::optional<std::filesystem::path> start_download(const std::string& url,
                                                      const std::filesystem::path& proposed);
  // Ends a download of `url`: the running one given `path` as its
  // destination, else the oldest running one (else one the program never saw).
  void finish_download(const std::string& url, std::optional<std::filesystem::path> path, bool success);
  // Ends the running download given `destination`, reporting `reported` as
  // where the file ended up (none: nowhere known). Throws when none runs.
  void finish_download_at(const std::filesystem::path& destination,
                          std::optional<std::filesystem::path> reported, bool success);

  // The store.
  void put_cookie(Cookie cookie);
  void fail_cookie_step(CookieStep step, std::optional<std::string> error,
                        std::optional<std::string> cookie_name = std::nullopt);
  void reject_cookie(const std::string& name);  // accepted by the API, never stored
  void fail_listing(std::optional<std::string> error);
  // Listings asked from now on read the store at once but answer `delay`
  // later, as a busy engine or a descheduled worker would; none: at once.
  void delay_listings(std::optional<Duration> delay);
  void fail_delete(const std::string& name, std::optional<std::string> error);
  void fail_clear(std::optional<std::string> error);

  // shell::WebView
  std::string label() const override { return label_; }
  Result<void> navigate(const Url& url) override;
  Result<void> eval(const std::string& script) override;
  Result<std::string> url() override;
  Result<void> set_background_color(Rgba color) override;
  Result<std::vector<Cookie>> cookies() override;
  std::optional<std::uint64_t> cookie_changes() override;
  Result<void> delete_cookie(const Cookie& cookie) override;
  Result<void> clear_all_browsing_data() override;
  Result<void> with_native(std::function<void(NativeWebView&)> job) override;

  // Backend side: runs on the UI thread.
  bool run_navigation(const std::string& url);
  void set_window(std::weak_ptr<SimWindow> window) { window_ = std::move(window); }

 private:
  class Native;
  class NativeCookieImpl;
  class NativeManager;
  template <class T>
  Result<T> ask_ui(const char* what, std::function<Result<T>()> job);
  std::optional<std::string> step_failure(CookieStep step, const std::string& cookie_name);

  std::weak_ptr<Desktop::Shared> shared_;
  std::weak_ptr<SimWindow> window_;
  std::string label_;
  std::mutex mu_;
  std::string url_;
  std::vector<std::string> history_;
  std::vector<std::string> cancelled_;
  std::vector<std::string> evaluated_;
  std::vector<std::string> popups_;
  std::vector<Cookie> store_;
  std::uint64_t store_changes_ = 0;  // every change to store_
  std::optional<Rgba> background_;
  int clears_ = 0;
  int listings_ = 0;
  std::uint64_t load_serial_ = 0;
  struct RunningDownload {
    std::uint64_t id;
    std::string url;
    std::filesystem::path destination;
  };
  std::uint64_t download_ids_ = 0;
  std::vector<RunningDownload> downloads_;  // in start order
  void end_download(std::uint64_t id, const std::string& url, std::optional<std::filesystem::path> path,
                    bool success);
  struct StepFailure {
    CookieStep step;
    std::string error;
    std::optional<std::string> cookie_name;
  };
  std::vector<StepFailure> step_failures_;
  std::vector<std::string> rejected_;
  std::optional<std::string> listing_failure_;
  std::optional<Duration> listing_delay_;
  std::map<std::string, std::string> delete_failures_;
  std::optional<std::string> clear_failure_;
};

// A simulated tray icon with its menu.
class SimTray : public TrayIcon {
 public:
  SimTray(std::weak_ptr<Desktop::Shared> shared, TrayDesc desc);

  std::vector<MenuItem> menu_items();
  std::string tooltip();
  bool visible();
  Icon icon();

  // The user picks a menu item: false (and nothing happens) when there is no
  // enabled item with that id.
  bool choose(const std::string& id);
  // An item id arriving from the desktop whatever the menu says.
  void deliver_menu_id(const std::string& id);
  void click(TrayIconEvent::Button button, TrayIconEvent::ButtonState state);
  void double_click(TrayIconEvent::Button button);
  void pointer(TrayIconEvent::Kind kind);  // enter, move, leave

  // shell::TrayIcon
  std::string id() const override { return id_; }
  Result<void> set_menu(std::shared_ptr<Menu> menu) override;
  Result<void> set_visible(bool visible) override;
  Result<void> set_tooltip(const std::string& tooltip) override;

  // Backend side: the app ended.
  void release_handlers();

 private:
  void deliver_icon_event(TrayIconEvent event);

  std::weak_ptr<Desktop::Shared> shared_;
  std::string id_;
  std::mutex mu_;
  TrayDesc desc_;
  bool visible_ = true;
};

}  // namespace shell::headless
