#pragma once

// What the Win32 backend's parts share. Windows, menus and tray icons belong
// to the UI thread and are touched there only; everything reachable from
// other threads is guarded.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "handles.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/win32/backend.hpp"
#include "shell/workers.hpp"
#include "text.hpp"

namespace shell::win32 {

// Messages of our own windows.
inline constexpr UINT kWakeMessage = WM_APP + 1;  // the loop window: run the next job
inline constexpr UINT kTrayMessage = WM_APP + 2;  // a tray icon's mouse and balloon reports

class Win32Window;
class Win32Tray;
class SingleInstance;

struct Core : std::enable_shared_from_this<Core> {
  Options options;
  AppSpec spec;
  std::function<App()> handle;
  std::shared_ptr<Clock> clock;
  RealClock* real_clock = nullptr;

  // The UI queue: a message-only window is woken once per job, so jobs run
  // in the order posted and the window messages in between get their turns.
  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  bool accepting = false;
  HWND loop_window = nullptr;
  std::atomic<DWORD> ui_thread{0};
  bool stopping = false;  // UI thread
  int stop_code = 0;      // UI thread
  RunEventHook run_hook;  // UI thread

  // The program's icon for windows, the tray and balloons (UI thread).
  UniqueIcon big_icon;
  UniqueIcon small_icon;

  // Windows and tray icons, found by label or id from any thread.
  std::mutex windows_mu;
  std::vector<std::shared_ptr<Win32Window>> windows;
  std::vector<std::shared_ptr<Win32Tray>> trays;
  // An icon of its own for a balloon while no tray icon shows (UI thread).
  std::shared_ptr<Win32Tray> notifier;

  WorkerThreads workers;

  std::mutex err_mu;

  std::unique_ptr<SingleInstance> instance;

  ~Core();

  bool on_ui() const { return GetCurrentThreadId() == ui_thread.load(); }
  App app() { return handle ? handle() : App(); }
  Result<void> post(std::function<void()> job);
  void run_next_job();
  void diagnostic(std::string_view line);
  Result<void> spawn(std::string name, std::function<void()> body);

  // Runs `job` on the UI thread and returns its result: directly on the UI
  // thread, else by waiting for the loop.
  template <class T>
  Result<T> ask(std::function<Result<T>()> job);

  void exit_requested(std::optional<int> code);
  void stop(int code);
  void dispatch_window_event(const std::shared_ptr<Window>& window, WindowEvent& event);
  // A window's web view cannot be made: the user is told, in a message box
  // the program waits for (UI thread).
  void web_view_failed(const std::string& text);
  // The app cannot start: the user is told why, unless a message already
  // did (UI thread).
  void start_failed(const std::string& why);
  bool user_told = false;  // UI thread
};

template <class T>
Result<T> Core::ask(std::function<Result<T>()> job) {
  if (on_ui()) return job();
  return post_and_wait<T>(
      clock, [this](std::function<void()> j) { return post(std::move(j)); }, std::move(job));
}

// Runs `f` on the native object: at once on the UI thread, else handed to
// it; nothing happens once the object is gone.
template <class Self, class F>
Result<void> on_ui_thread(const std::weak_ptr<Core>& weak, std::shared_ptr<Self> self, F f) {
  auto core = weak.lock();
  if (!core) return Error{"the app has ended"};
  if (core->on_ui()) {
    if (!self->alive()) return Error{self->gone_text()};
    f(*self);
    return success();
  }
  return core->post([self, f] {
    if (self->alive()) f(*self);
  });
}

// A window class of this backend, registered once per process.
void register_window_class(const wchar_t* name, WNDPROC proc);
HINSTANCE this_module();

// Windows.
Result<std::shared_ptr<Window>> create_win32_window(const std::shared_ptr<Core>& core, WindowDesc desc);
std::shared_ptr<Window> find_window(Core& core, const std::string& label);
std::vector<std::shared_ptr<Window>> live_windows(Core& core);
// Cuts the windows off from the program once the loop has ended (UI thread).
void close_all_windows(Core& core);
// The window's handle; null once it is gone (UI thread, or a test's reading).
HWND window_handle(Window& window);
// Whether the page shows its own title bar, so that the drag strip counts:
// the web view host reports it (UI thread).
void set_drag_strip_shown(Window& window, bool shown);
void set_drag_strip_shown(HWND window, bool shown);
inline constexpr const wchar_t* kWindowClass = L"VeltroShellWindow";

// The notification area.
Result<std::shared_ptr<TrayIcon>> create_win32_tray(const std::shared_ptr<Core>& core, TrayDesc desc);
std::shared_ptr<TrayIcon> find_tray(Core& core, const std::string& id);
void release_trays(Core& core);
// The process ends without the loop's end (an update, a restart): the shell
// would keep the icons of a process that is gone until the pointer passes
// over them (any thread).
void remove_tray_icons_now(Core& core);
inline constexpr const wchar_t* kTrayClass = L"VeltroShellTray";
// The native menu of a tray menu's items: command i + 1 is item i.
UniqueMenu build_native_menu(const std::vector<MenuItem>& items);
// A balloon from the first visible tray icon, else from an icon of its own
// that leaves with the balloon (UI thread).
Result<void> show_balloon(const std::shared_ptr<Core>& core, const std::string& title,
                          const std::string& body);

// An icon from PNG bytes at the given size; empty when they are not a PNG.
UniqueIcon icon_from_png(const std::string& png, int size);
// The program's icon at the given size: its PNG, else the icon resource of
// the program file, else the system's application icon (not owned then).
HICON program_icon(Core& core, bool small);

// Desktop facilities.
Result<void> open_with_default_handler(const std::string& url);
void show_message_box(const std::string& title, const std::string& text);
Result<std::filesystem::path> known_folder(const GUID& id, const char* what);

// The program file of this process.
Result<std::filesystem::path> program_file();

// The per-user start-with-Windows entry: a value of the Run key.
Result<void> autostart_write(const std::string& name, const std::vector<std::string>& args);
Result<void> autostart_remove(const std::string& name);
Result<bool> autostart_present(const std::string& name);

// One running program per user and session: the first process listens, later
// ones hand over their arguments and end.
class SingleInstance {
 public:
  ~SingleInstance();
  // True: this process is the first. False: the running one has our
  // arguments. An error: neither could be settled.
  Result<bool> claim(const std::string& identifier, const std::vector<std::string>& args);
  // Starts listening on a thread of its own; `on_second` gets the arguments
  // and working directory of each later start.
  void listen(std::function<void(std::vector<std::string>, std::string)> on_second);
  // Lets go of the name, so that a new process can take it (restart).
  void release();

 private:
  void serve();
  UniqueHandle mutex_;
  UniqueHandle pipe_;
  std::wstring pipe_name_;
  UniqueHandle stop_;
  std::thread listener_;
  std::function<void(std::vector<std::string>, std::string)> on_second_;
};

// The pipe's name and its security for the current user; exposed for tests.
Result<std::wstring> instance_pipe_name(const std::string& identifier);

}  // namespace shell::win32
