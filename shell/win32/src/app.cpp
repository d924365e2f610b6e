// The application on Win32: the UI loop and its queue, threads, lifecycle and
// paths.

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
  return GetModuleHandleW(nullptr);
}

void register_window_class(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  if (GetClassInfoExW(this_module(), name, &wc)) return;
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = proc;
  wc.hInstance = this_module();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  RegisterClassExW(&wc);
}

// ---------------------------------------------------------------- Core

Core::~Core() = default;

namespace {

constexpr const wchar_t* kLoopClass = L"VeltroShellLoop";

LRESULT CALLBACK loop_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  if (msg == kWakeMessage) {
    if (auto* core = reinterpret_cast<Core*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) core->run_next_job();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

Result<void> Core::post(std::function<void()> job) {
  std::lock_guard lock(queue_mu);
  if (!accepting) return Error{"the event loop is not running"};
  queue.push_back(std::move(job));
  // One wake message at a time: it runs one job and asks for the next.
  if (queue.size() == 1 && !PostMessageW(loop_window, kWakeMessage, 0, 0)) {
    queue.pop_back();
    return Error{last_error("PostMessageW")};
  }
  return success();
}

void Core::run_next_job() {
  std::function<void()> job;
  {
    std::lock_guard lock(queue_mu);
    if (queue.empty()) return;
    job = std::move(queue.front());
    queue.pop_front();
  }
  try {
    job();
  } catch (const std::exception& e) {
    diagnostic(std::string("[shell] a job on the UI thread failed: ") + e.what());
  } catch (...) {
    diagnostic("[shell] a job on the UI thread failed");
  }
  std::lock_guard lock(queue_mu);
  if (!queue.empty() && accepting) PostMessageW(loop_window, kWakeMessage, 0, 0);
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
  PostQuitMessage(code);
}

void Core::dispatch_window_event(const std::shared_ptr<Window>& window, WindowEvent& event) {
  App a = app();
  if (spec.on_window_event && a.valid()) spec.on_window_event(a, window, event);
}

void Core::web_view_failed(const std::string& text) {
  diagnostic("[shell] " + text);
  user_told = true;
  if (options.on_web_view_failure) {
    options.on_web_view_failure(text);
    return;
  }
  MessageBoxW(nullptr, widen(text).c_str(), widen(spec.context.product_name).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void Core::start_failed(const std::string& why) {
  if (std::exchange(user_told, true)) return;
  if (options.on_start_failure) {
    options.on_start_failure(why);
    return;
  }
  const std::string& product = spec.context.product_name;
  MessageBoxW(nullptr, widen(product + " cannot start: " + why).c_str(), widen(product).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// ---------------------------------------------------------------- the app

namespace {

template <class P>
const P* find_plugin(const AppSpec& spec) {
  for (const auto& plugin : spec.plugins) {
    if (auto* p = std::get_if<P>(&plugin)) return p;
  }
  return nullptr;
}

class Win32App final : public AppBackend {
 public:
  explicit Win32App(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  int run(App app, RunEventHook on_run_event) override {
    auto& core = *core_;
    core.ui_thread.store(GetCurrentThreadId());
    // The web engine's objects live in the UI thread's single-threaded
    // apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    struct ComScope {
      HRESULT hr;
      ~ComScope() {
        if (SUCCEEDED(hr)) CoUninitialize();
      }
    } com_scope{com};
    core.run_hook = std::move(on_run_event);

    // A second start hands over to the first and ends, before any window.
    const auto* single = find_plugin<SingleInstancePlugin>(core.spec);
    if (single) {
      core.instance = std::make_unique<SingleInstance>();
      auto first = core.instance->claim(core.spec.context.identifier, core.options.args);
      if (!first) {
        core.diagnostic("[shell] single instance: " + first.error());
      } else if (!*first) {
        core.instance.reset();
        return 0;
      }
    }

    register_window_class(kLoopClass, &loop_proc);
    // A message-only window: it takes the loop's wake-ups and nothing else.
    UniqueWindow loop(
        CreateWindowExW(0, kLoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, this_module(), &core));
    if (!loop) {
      core.diagnostic("error: " + last_error("CreateWindowExW"));
      return 101;
    }
    {
      std::lock_guard lock(core.queue_mu);
      core.loop_window = loop.get();
      core.accepting = true;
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

    const SessionEndWatch session_end(core_);

    int code = 0;
    bool setup_ok = true;
    if (core.spec.setup) {
      auto r = core.spec.setup(app);
      if (!r) {
        core.diagnostic("error while running setup: " + r.error());
        core.start_failed(r.error());
        setup_ok = false;
        code = 1;
      }
    }
    if (core.options.on_setup_done) core.options.on_setup_done(app);

    if (setup_ok) {
      RunEvent ready{RunEvent::Kind::ready, std::nullopt};
      if (core.run_hook) core.run_hook(app, ready);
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
      code = core.stop_code;
      RunEvent done{RunEvent::Kind::exit, code};
      if (core.run_hook) core.run_hook(app, done);
    }

    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(core.queue_mu);
      core.accepting = false;
      dropped.swap(core.queue);
    }
    dropped.clear();  // outside the lock: a dropped job's channel wakes its waiter
    close_all_windows(core);
    release_trays(core);
    loop.reset();
    {
      std::lock_guard lock(core.queue_mu);
      core.loop_window = nullptr;
    }
    core.instance.reset();
    end_threads();
    return code;
  }

  // Paths.
  Result<fs::path> app_data_dir() override {
    auto base = known_folder(FOLDERID_RoamingAppData, "application data folder");
    if (!base) return base;
    return *base / widen(core_->spec.context.identifier);
  }
  Result<fs::path> current_dir() override {
    std::error_code ec;
    auto p = fs::current_path(ec);
    if (ec) return Error{ec.message()};
    return p;
  }
  Result<fs::path> downloads_dir() override { return known_folder(FOLDERID_Downloads, "Downloads folder"); }
  Result<fs::path> home_dir() override { return known_folder(FOLDERID_Profile, "profile folder"); }
  std::vector<std::string> args() override { return core_->options.args; }

  // Windows.
  Result<std::shared_ptr<Window>> create_window(WindowDesc desc) override {
    auto core = core_;
    return core->ask<std::shared_ptr<Window>>(
        [core, desc = std::move(desc)]() mutable { return create_win32_window(core, std::move(desc)); });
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
        [core, desc = std::move(desc)]() mutable { return create_win32_tray(core, std::move(desc)); });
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
    const auto* plugin = find_plugin<AutostartPlugin>(core_->spec);
    return autostart_write(autostart_name(), plugin ? plugin->args : std::vector<std::string>{});
  }
  Result<void> autostart_disable() override { return autostart_remove(autostart_name()); }
  Result<bool> autostart_is_enabled() override { return autostart_present(autostart_name()); }
  Result<void> notify(const std::string& title, const std::string& body) override {
    auto core = core_;
    if (core->on_ui()) return show_balloon(core, title, body);
    return core->post([core, title, body] {
      if (auto r = show_balloon(core, title, body); !r)
        core->diagnostic("[shell] notification: " + r.error());
    });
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

  // Lifecycle.
  void exit(int code) override {
    auto core = core_;
    // A post fails only once the loop has ended: there is nothing left to end.
    (void)core->post([core, code] { core->exit_requested(code); });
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
    std::wstring command_line = GetCommandLineW();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::fflush(nullptr);
    if (!CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
      core_->diagnostic("[shell] restart failed: " + last_error("CreateProcessW"));
      end_process(1);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    end_process(0);
  }

  void end_process(int code) override {
    remove_tray_icons_now(*core_);
    std::fflush(nullptr);
    std::_Exit(code);
  }

  void diagnostic(std::string_view line) override { core_->diagnostic(line); }
  void event_emitted(const std::string&, const std::string&) override {}

 private:
  std::string autostart_name() const {
    const auto* plugin = find_plugin<AutostartPlugin>(core_->spec);
    if (plugin && plugin->app_name) return *plugin->app_name;
    return core_->spec.context.product_name;
  }

  // Cancels every wait of the app's workers and joins them; one stuck in
  // a network call is left behind after a short grace.
  void end_threads() {
    if (core_->real_clock) core_->real_clock->cancel();
    core_->workers.end(std::chrono::seconds(3));
  }

  std::shared_ptr<Core> core_;
};

class Win32Backend final : public Backend {
 public:
  explicit Win32Backend(Options options) : options_(std::move(options)) {}

  Result<std::shared_ptr<AppBackend>> create(const AppSpec& spec, std::function<App()> handle) override {
    auto core = std::make_shared<Core>();
    core->options = options_;
    core->spec = spec;
    core->handle = std::move(handle);
    auto clock = std::make_shared<RealClock>();
    core->real_clock = clock.get();
    core->clock = clock;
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
  UniqueLocal argv_block(CommandLineToArgvW(GetCommandLineW(), &argc));
  auto** argv = static_cast<wchar_t**>(argv_block.get());
  for (int i = 0; argv && i < argc; ++i) out.push_back(narrow(argv[i]));
  if (auto program = program_file(); program && !out.empty()) out[0] = narrow(program->wstring());
  return out;
}

void attach_standard_streams() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) return;  // redirected: the C runtime has it
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;          // no console: nobody reads them
  FILE* ignored = nullptr;
  freopen_s(&ignored, "CONOUT$", "w", stdout);
  freopen_s(&ignored, "CONOUT$", "w", stderr);
}

}  // namespace shell::win32
