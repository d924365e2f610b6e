#pragma once

// One app with one window "main" on the Win32 desktop, and real input from
// the X server under Wine.

#include <filesystem>
#include <memory>
#include <mutex>

#include "win32_harness.hpp"

namespace shell::win32::testing {

// A frameless window as the program makes it, with the page's title bar.
inline WindowDesc main_window(bool visible) {
  WindowDesc d;
  d.label = "main";
  d.title = "Window Test";
  d.width = 800;
  d.height = 600;
  d.visible = visible;
  d.decorations = false;
  d.drag_strip = DragStrip{32, 138, "#bar"};
  return d;
}

class WindowApp {
 public:
  explicit WindowApp(WindowDesc desc, WindowEventHook hook = nullptr, std::vector<Plugin> plugins = {},
                     std::function<Result<void>(App&)> more = nullptr)
      : running_(
            [desc, more](App& app) -> Result<void> {
              auto w = app.create_window(desc);
              if (!w) return w.error_value();
              return more ? more(app) : success();
            },
            std::move(plugins), RunningApp::default_context(), std::move(hook)) {
    window = running_.app().get_window("main");
    if (!window) throw std::runtime_error("no window");
    hwnd = running_.on_ui([w = window] { return window_handle(*w); });
  }

  RunningApp& running() { return running_; }
  const App& app() const { return running_.app(); }

  RECT rect() const {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
  }

  // What the window answers for a point of the screen.
  LRESULT hit(POINT screen) const {
    return SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
  }

  // The page shows its title bar, and the window knows it once this returns
  // true. On the stand-in engine every page has the bar from now on, and one
  // is loaded so that the host's own look at the page finds it; a page load
  // under way cannot hide it again afterwards. Without a web view the window
  // is told directly.
  bool show_page_bar() {
#ifdef VT_WIN32_STANDIN
    // The bar's drag area, as the page marks it with app-region: drag; the
    // engine moves the window over it.
    RECT client{};
    GetClientRect(hwnd, &client);
    standin_page_drag_regions(("0 0 " + std::to_string(client.right - 138) + " 32").c_str());
    standin_page_elements("#bar");
    if (!running_.wait_until([] { return standin_page_navigate("https://bar.test/") == 0; })) return false;
#else
    running_.on_ui([w = window] {
      set_drag_strip_shown(*w, true);
      return 0;
    });
#endif
    POINT bar{16, 16};
    ClientToScreen(hwnd, &bar);
    return running_.wait_until([&] { return hit(bar) == HTCAPTION; });
  }

 private:
  RunningApp running_;

 public:
  std::shared_ptr<Window> window;
  HWND hwnd = nullptr;
};

// The X server's input tool, reached from inside Wine by its Unix path; none
// outside Wine.
inline std::wstring xdotool() {
  const wchar_t* path = L"Z:\\usr\\bin\\xdotool";
  return GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES ? std::wstring() : std::wstring(path);
}

// Runs xdotool with `args` and waits for it.
inline void x_input(const std::string& args) {
  std::wstring command = xdotool() + L" " + widen(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    throw std::runtime_error(last_error("CreateProcessW"));
  }
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace shell::win32::testing
