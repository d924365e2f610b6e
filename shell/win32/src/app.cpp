// The application on Win32: the UI loop and its queue, its start and end,
// paths, facilities and restart.

#include "internal.hpp"
#include "session_end.hpp"

#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

namespace shell::win32 {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- window classes

HINSTANCE this_module() {
  // A null name gives the module of the running executable, so window classes and icon resources
  // are looked up in the program itself.
  return GetModuleHandleW(nullptr);
}

// Safe to call more than once for a name: a class that is already registered is left alone, with
// its first window procedure. The result of the registration is not reported here; a failure shows
// up when a window of the class is created.
void register_window_class(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  // The size has to be set before the lookup, since Win32 uses it to tell which layout of the
  // structure it was given.
  wc.cbSize = sizeof wc;
  if (GetClassInfoExW(this_module(), name, &wc)) return;
  // Without this style, windows of the class get a second plain button press instead of a
  // double-click message.
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = proc;
  wc.hInstance = this_module();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  RegisterClassExW(&wc);
}

// ---------------------------------------------------------------- Core

Core::Core(Options opts, const AppSpec& app_spec, std::function<App()> app_handle)
    : BackendCore(app_spec, std::move(app_handle), opts.args, opts.on_setup_done), options(std::move(opts)) {}

Core::~Core() = default;

namespace {

LRESULT CALLBACK loop_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  if (msg == kWakeMessage) {
    if (auto* core = reinterpret_cast<Core*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) core->run_next_job();
    return 0;
  }
  if (msg == exit_request_message()) {
    if (auto* core = reinterpret_cast<Core*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
      core->exit_requested({});
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

void Core::run_next_job() {
  // One wake message at a time: it runs one job and asks for the next.
  if (queue.run_next([this](std::string_view line) { diagnostic(line); }))
    PostMessageW(loop_window, kWakeMessage, 0, 0);
}

void Core::web_view_failed(const std::string& text, bool runtime_missing) {
  diagnostic("[shell] " + text);
  user_told = true;
  if (options.on_web_view_failure) {
    options.on_web_view_failure(text);
    return;
  }
  if (failure_box.joinable()) return;
  try {
    failure_box = std::thread([title = spec.context.product_name, text, runtime_missing] {
      show_failure_box(title, text, runtime_missing);
    });
  } catch (const std::system_error&) {
    show_failure_box(spec.context.product_name, text, runtime_missing);
  }
}

void Core::start_failed(const std::string& why) {
  if (std::exchange(user_told, true)) return;
  if (options.on_start_failure) {
    options.on_start_failure(why);
    return;
  }
  const std::string& product = spec.context.product_name;
  show_failure_box(product, product + " cannot start: " + why, false);
}

// ---------------------------------------------------------------- the app

namespace {

class Win32App final : public DesktopApp {
 public:
  explicit Win32App(std::shared_ptr<Core> core) : DesktopApp(core), core_(std::move(core)) {}

  int run(App app, RunEventHook on_run_event) override {
    // The web engine's objects live in the UI thread's single-threaded
    // apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    struct ComScope {
      HRESULT hr;
      ~ComScope() {
        if (SUCCEEDED(hr)) CoUninitialize();
      }
    } com_scope{com};
    return DesktopApp::run(std::move(app), std::move(on_run_event));
  }

  // Paths.
  Result<fs::path> app_data_dir() override {
    auto base = known_folder(FOLDERID_RoamingAppData, "application data folder");
    if (!base) return base;
    return *base / widen(core_->spec.context.identifier);
  }
  Result<fs::path> downloads_dir() override { return known_folder(FOLDERID_Downloads, "Downloads folder"); }
  Result<fs::path> home_dir() override { return user_profile_folder(); }

  // Facilities.
  Result<void> open_url(const std::string& url) override { return open_with_default_handler(url); }
  Result<void> autostart_enable() override {
    const auto* plugin = core_->plugin<AutostartPlugin>();
    return autostart_write(autostart_name(), plugin ? plugin->args : std::vector<std::string>{});
  }
  Result<void> autostart_disable() override { return autostart_remove(autostart_name()); }
  Result<bool> autostart_is_enabled() override { return autostart_present(autostart_name()); }
  Result<void> notify(const std::string& title, const std::string& body) override {
    return balloon(title, body, std::nullopt);
  }
  Result<void> notify_file(const std::string& title, const std::string& body,
                           const std::filesystem::path& file) override {
    return balloon(title, body, file);
  }
  Result<void> message_box(const std::string& title, const std::string& text) override {
    // MessageBoxW waits for its OK: on a thread of its own, nobody else does.
    try {
      std::thread([title, text] { show_message_box(title, text); }).detach();
    } catch (const std::system_error& e) {
      return Error{e.what()};
    }
    return success();
  }
  Result<void> start_installer(const InstallerLaunch& launch) override {
    return shell::windows::start_installer(launch);
  }

  void restart() override {
    // The new process must find the single-instance name free, or it would
    // hand over to this one and end.
    if (core_->instance) core_->instance->release();
    auto program = program_file();
    if (!program) {
      core_->diagnostic("[shell] restart failed: " + program.error());
      end_process(1);
    }
    // CreateProcessW may write into the command line it is given, so it needs a modifiable copy.
    // The program is passed separately by full path, which avoids a search for it.
    std::wstring command_line = GetCommandLineW();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Buffered output goes out now, so that it stands ahead of anything the new process writes.
    std::fflush(nullptr);
    if (!CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
      core_->diagnostic("[shell] restart failed: " + last_error("CreateProcessW"));
      end_process(1);
    }
    // Closing the handles does not affect the new process; it just lets go of this one's
    // references to it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    end_process(0);
  }

  void end_process(int code) override {
    remove_tray_icons_now(*core_);
    DesktopApp::end_process(code);
  }

 protected:
  std::optional<int> start(App&) override {
    auto& core = *core_;
    // A second start hands over to the first and ends, before any window.
    if (core.plugin<SingleInstancePlugin>()) {
      core.instance = std::make_unique<SingleInstance>();
      auto first = core.instance->claim(core.spec.context.identifier, core.options.args);
      // Unsettled, this could be a second copy on the same data: it ends.
      if (!first) {
        core.diagnostic("error: single instance: " + first.error());
        core.instance.reset();
        return 101;
      }
      if (!*first) {
        core.instance.reset();
        return 0;
      }
    }

    register_window_class(kLoopClass, &loop_proc);
    // A message-only window: it takes the loop's wake-ups and another
    // process's exit request, and is found by the identifier as its title.
    loop_window_.reset(CreateWindowExW(0, kLoopClass, widen(core.spec.context.identifier).c_str(), 0, 0, 0, 0,
                                       0, HWND_MESSAGE, nullptr, this_module(), &core));
    if (!loop_window_) {
      core.diagnostic("error: " + last_error("CreateWindowExW"));
      return 101;
    }
    HWND loop = loop_window_.get();
    core.loop_window = loop;
    core.queue.open([loop]() -> Result<void> {
      if (!PostMessageW(loop, kWakeMessage, 0, 0)) return Error{last_error("PostMessageW")};
      return success();
    });
    core.listen_for_second_starts(core.instance.get());
    session_end_ = std::make_unique<SessionEndWatch>(core_);
    return std::nullopt;
  }

  int loop() override {
    auto& core = *core_;
    MSG msg;
    while (!core.stopping) {
      BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0 || got == -1) {
        // A quit that did not come through an exit request.
        if (!core.stopping) core.stop_code = got == 0 ? static_cast<int>(msg.wParam) : 1;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return core.stop_code;
  }

  void release() override {
    auto& core = *core_;
    close_all_windows(core);
    release_trays(core);
    loop_window_.reset();
    core.loop_window = nullptr;
    core.instance.reset();
  }

  void end_threads() override {
    DesktopApp::end_threads();
    // The user's answer to a failure's message box ends the run too.
    if (core_->failure_box.joinable()) core_->failure_box.join();
    session_end_.reset();
  }

  void setup_failed(const std::string& why) override { core_->start_failed(why); }

  std::chrono::milliseconds end_grace() const override { return std::chrono::seconds(3); }

  Result<std::shared_ptr<Window>> create_native_window(WindowDesc desc) override {
    return create_win32_window(core_, std::move(desc));
  }
  Result<std::shared_ptr<TrayIcon>> create_native_tray(TrayDesc desc) override {
    return create_win32_tray(core_, std::move(desc));
  }

 private:
  // A balloon from the UI thread; from another, handed to it.
  Result<void> balloon(const std::string& title, const std::string& body, std::optional<fs::path> file) {
    auto core = core_;
    if (core->on_ui()) return show_balloon(core, title, body, std::move(file));
    return core->post([core, title, body, file = std::move(file)] {
      if (auto r = show_balloon(core, title, body, file); !r)
        core->diagnostic("[shell] notification: " + r.error());
    });
  }

  std::string autostart_name() const {
    const auto* plugin = core_->plugin<AutostartPlugin>();
    if (plugin && plugin->app_name) return *plugin->app_name;
    return core_->spec.context.product_name;
  }

  std::shared_ptr<Core> core_;
  UniqueWindow loop_window_;
  // Windows' end of the session, from the start to the end of the run.
  std::unique_ptr<SessionEndWatch> session_end_;
};

class Win32Backend final : public Backend {
 public:
  explicit Win32Backend(Options options) : options_(std::move(options)) {}

  Result<std::shared_ptr<AppBackend>> create(const AppSpec& spec, std::function<App()> handle) override {
    auto core = std::make_shared<Core>(options_, spec, std::move(handle));
    return std::shared_ptr<AppBackend>(std::make_shared<Win32App>(core));
  }

 private:
  Options options_;
};

}  // namespace

std::shared_ptr<Backend> make_backend(Options options) {
  return std::make_shared<Win32Backend>(std::move(options));
}

std::vector<std::string> command_line() {
  std::vector<std::string> out;
  int argc = 0;
  // The array and its strings are one block, released as a whole, so each argument is converted to
  // UTF-8 before the block goes. If the split fails, argv is null and the list stays empty.
  UniqueLocal argv_block(CommandLineToArgvW(GetCommandLineW(), &argc));
  auto** argv = static_cast<wchar_t**>(argv_block.get());
  for (int i = 0; argv && i < argc; ++i) out.push_back(narrow(argv[i]));
  // The first word is whatever the starter typed, perhaps a bare name without a folder, so the
  // full path of the program replaces it.
  if (auto program = program_file(); program && !out.empty()) out[0] = narrow(program->wstring());
  return out;
}

void attach_standard_streams() {
  // Standard error alone decides: when it already leads somewhere, neither stream is touched.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) return;  // redirected: the C runtime has it
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;          // no console: nobody reads them
  FILE* ignored = nullptr;
  // Attaching gives the process a console but does not connect the C streams to it; reopening them
  // on the console's output does.
  freopen_s(&ignored, "CONOUT$", "w", stdout);
  freopen_s(&ignored, "CONOUT$", "w", stderr);
}

}  // namespace shell::win32
