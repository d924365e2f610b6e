#pragma once

// What the Win32 backend's parts share. Windows, menus and tray icons belong
// to the UI thread and are touched there only; everything reachable from
// other threads is guarded.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "handles.hpp"
#include "shell/backend_core.hpp"
#include "shell/win32/backend.hpp"
#include "text.hpp"

namespace shell::win32 {

// Messages of our own windows.
inline constexpr UINT kWakeMessage = WM_APP + 1;  // the loop window: run the next job
inline constexpr UINT kTrayMessage = WM_APP + 2;  // a tray icon's mouse and balloon reports

class Win32Window;
class Win32Tray;
class SingleInstance;

struct Core final : BackendCore {
  Core(Options opts, const AppSpec& app_spec, std::function<App()> app_handle);
  ~Core() override;

  Options options;
  // The UI queue's message-only window, woken once per job, so that the
  // window messages in between get their turns (under the queue's lock).
  HWND loop_window = nullptr;

  // The program's icon for windows, the tray and balloons (UI thread).
  UniqueIcon big_icon;
  UniqueIcon small_icon;

  // An icon of its own for a balloon while no tray icon shows (UI thread).
  std::shared_ptr<Win32Tray> notifier;

  std::unique_ptr<SingleInstance> instance;

  void run_next_job();
  // A window's web view cannot be made: the user is told, in a message box
  // on a thread of its own (never inside the engine's callback that reports
  // it), which run() waits for before it returns (UI thread).
  void web_view_failed(const std::string& text, bool runtime_missing);
  // The app cannot start: the user is told why, unless a message already
  // did (UI thread).
  void start_failed(const std::string& why);
  bool user_told = false;  // UI thread
  std::thread failure_box;

 protected:
  void quit_loop() override { PostQuitMessage(stop_code); }
};

// A window class of this backend, registered once per process.
void register_window_class(const wchar_t* name, WNDPROC proc);
HINSTANCE this_module();

// Windows.
Result<std::shared_ptr<Window>> create_win32_window(const std::shared_ptr<Core>& core, WindowDesc desc);
// Cuts the windows off from the program once the loop has ended (UI thread).
void close_all_windows(Core& core);
// The window's handle; null once it is gone (UI thread, or a test's reading).
HWND window_handle(Window& window);
// Whether the page shows its own title bar, so that the drag strip counts:
// the web view host reports it (UI thread).
void set_drag_strip_shown(Window& window, bool shown);
void set_drag_strip_shown(HWND window, bool shown);
inline constexpr const wchar_t* kWindowClass = L"VeltroShellWindow";
// The loop's message-only window, titled with the app's identifier; another
// process posts it exit_request_message() to ask the app to exit
// (exit_request.cpp).
inline constexpr const wchar_t* kLoopClass = L"VeltroShellLoop";
UINT exit_request_message();

// The notification area.
Result<std::shared_ptr<TrayIcon>> create_win32_tray(const std::shared_ptr<Core>& core, TrayDesc desc);
void release_trays(Core& core);
// The process ends without the loop's end (an update, a restart): the shell
// would keep the icons of a process that is gone until the pointer passes
// over them (any thread).
void remove_tray_icons_now(Core& core);
inline constexpr const wchar_t* kTrayClass = L"VeltroShellTray";
// The native menu of a tray menu's items: command i + 1 is item i.
UniqueMenu build_native_menu(const std::vector<MenuItem>& items);
// A balloon from the first visible tray icon, else from an icon of its own
// that leaves with the balloon (UI thread); a click on it shows `file`.
Result<void> show_balloon(const std::shared_ptr<Core>& core, const std::string& title,
                          const std::string& body, std::optional<std::filesystem::path> file = std::nullopt);
// Explorer on the file's folder with the file selected.
void show_in_explorer(const std::filesystem::path& file);

// An icon from PNG bytes at the given size; empty when they are not a PNG.
UniqueIcon icon_from_png(const std::string& png, int size);
// The program's icon at the given size: its PNG, else the icon resource of
// the program file, else the system's application icon (not owned then).
HICON program_icon(Core& core, bool small);

// Desktop facilities.
Result<void> open_with_default_handler(const std::string& url);
void show_message_box(const std::string& title, const std::string& text);
// How every reason for a missing runtime starts, and where Microsoft offers it.
inline constexpr const char* kNoRuntimeText = "the WebView2 runtime is not installed: ";
inline constexpr const char* kWebView2DownloadPage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";
// Says that a web view cannot be made; for a missing runtime it offers the
// download page (failure_box.cpp). Waits for the user's answer.
void show_failure_box(const std::string& title, const std::string& text, bool runtime_missing);
// Whether Windows has a WebView2 Runtime registered, per machine or per user.
bool webview2_runtime_registered();
Result<std::filesystem::path> known_folder(const GUID& id, const char* what);
// USERPROFILE: the home folder, which the Downloads folder falls back on
// when its known folder cannot be read (the same lookup again would fail).
Result<std::filesystem::path> user_profile_folder();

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
  // and working directory of each later start that sends them within
  // `read_limit` of connecting.
  void listen(std::function<void(std::vector<std::string>, std::string)> on_second,
              std::chrono::milliseconds read_limit = std::chrono::seconds(2));
  // Lets go of the name, so that a new process can take it (restart).
  void release();
  // Tests: sees the foreground handed to the first's process id in place
  // of AllowSetForegroundWindow.
  void on_foreground_grant(std::function<void(DWORD)> grant) { grant_foreground_ = std::move(grant); }

 private:
  void serve();
  UniqueHandle mutex_;
  UniqueHandle pipe_;
  std::wstring pipe_name_;
  UniqueHandle stop_;
  std::thread listener_;
  std::chrono::milliseconds read_limit_{};
  std::function<void(DWORD)> grant_foreground_ = [](DWORD pid) { AllowSetForegroundWindow(pid); };
  std::function<void(std::vector<std::string>, std::string)> on_second_;
};

// The pipe's name and its security for the current user; exposed for tests.
Result<std::wstring> instance_pipe_name(const std::string& identifier);
// Whether the server end of a pipe runs as the user of that SID string; its
// process id in `server`.
Result<bool> pipe_server_runs_as(HANDLE pipe, const std::wstring& sid, DWORD* server = nullptr);

}  // namespace shell::win32
