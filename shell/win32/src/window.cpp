// Windows: a frameless, resizable top-level window whose edges resize it and
// whose page title bar moves it, with the web view host in its client area.

#include "internal.hpp"

#include "frame.hpp"

#include <dwmapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>

#include "shell/web_engine.hpp"
#include "webview_host.hpp"

namespace shell::win32 {

class Win32Window final : public Window,
                          public std::enable_shared_from_this<Win32Window>,
                          public UiThreadCalls<Win32Window> {
 public:
  Win32Window(std::weak_ptr<Core> core, WindowDesc d)
      : UiThreadCalls(core), desc(std::move(d)), core_(std::move(core)), label_(desc.label), native_(*this) {
    decorations = desc.decorations;
    shadow = desc.shadow;
  }

  std::string label() const override { return label_; }

  Result<void> show() override {
    return act([](Win32Window& w) { ShowWindow(w.hwnd, SW_SHOW); });
  }
  Result<void> hide() override {
    return act([](Win32Window& w) { ShowWindow(w.hwnd, SW_HIDE); });
  }
  Result<void> minimize() override {
    return act([](Win32Window& w) { ShowWindow(w.hwnd, SW_MINIMIZE); });
  }
  Result<void> unminimize() override {
    return act([](Win32Window& w) {
      if (IsIconic(w.hwnd)) ShowWindow(w.hwnd, SW_RESTORE);
    });
  }
  Result<void> maximize() override {
    return act([](Win32Window& w) { ShowWindow(w.hwnd, SW_MAXIMIZE); });
  }
  Result<void> unmaximize() override {
    return act([](Win32Window& w) {
      if (IsZoomed(w.hwnd)) ShowWindow(w.hwnd, SW_RESTORE);
    });
  }
  Result<bool> is_maximized() override {
    return query([](Win32Window& w) { return IsZoomed(w.hwnd) != FALSE; });
  }
  Result<bool> is_visible() override {
    return query([](Win32Window& w) { return IsWindowVisible(w.hwnd) != FALSE; });
  }
  Result<void> set_focus() override {
    return act([](Win32Window& w) {
      if (IsIconic(w.hwnd)) ShowWindow(w.hwnd, SW_RESTORE);
      if (!IsWindowVisible(w.hwnd)) ShowWindow(w.hwnd, SW_SHOW);
      SetForegroundWindow(w.hwnd);
      SetFocus(w.hwnd);
    });
  }
  Result<void> set_always_on_top(bool on) override {
    return act([on](Win32Window& w) {
      SetWindowPos(w.hwnd, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    });
  }
  Result<void> set_decorations(bool on) override {
    return act([on](Win32Window& w) {
      const SIZE page = w.page_size();
      w.decorations = on;
      w.apply_frame();
      w.keep_page(page);
    });
  }
  Result<void> set_shadow(bool on) override {
    return act([on](Win32Window& w) {
      w.shadow = on;
      w.apply_frame();
    });
  }
  Result<void> set_background_color(Rgba color) override {
    return act([color](Win32Window& w) {
      w.background = color;
      InvalidateRect(w.hwnd, nullptr, TRUE);
      w.host->set_background(color);
    });
  }
  Result<void> destroy() override {
    return act([](Win32Window& w) { DestroyWindow(w.hwnd); });
  }

  std::shared_ptr<WebView> webview() override { return view; }

  NativeWindow* native() override {
    auto core = core_.lock();
    if (!core || !core->on_ui() || !hwnd) return nullptr;
    return &native_;
  }

  bool alive() const { return hwnd != nullptr; }
  static const char* gone_text() { return kWindowDestroyed; }

 private:
  // The backend's own reach into the window (UI thread).
  friend Result<std::shared_ptr<Window>> create_win32_window(const std::shared_ptr<Core>& core,
                                                             WindowDesc desc);
  friend void close_all_windows(Core& core);
  friend HWND window_handle(Window& window);
  friend void set_drag_strip_shown(Window& window, bool shown);
  friend void set_drag_strip_shown(HWND window, bool shown);

  // UI thread.
  HWND hwnd = nullptr;
  WindowDesc desc;
  std::unique_ptr<WebViewHost> host;
  std::shared_ptr<WebView> view;  // the host's, kept for any thread
  bool decorations = true;
  bool shadow = true;
  bool strip_shown = false;
  ResizeEdges edges;
  Rgba background{255, 255, 255, 255};

  std::shared_ptr<Core> core() { return core_.lock(); }

  // Frameless: the client area takes the whole window (WM_NCCALCSIZE), the
  // thick frame stays for resizing and snapping, and the shadow is the
  // system's frame shadow drawn under a one-pixel glass margin.
  void apply_frame() {
    MARGINS margins{};
    if (!decorations && shadow) margins = {0, 0, 1, 0};
    DwmExtendFrameIntoClientArea(hwnd, &margins);  // best effort: no composition, no shadow
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    place_edges();
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

  // Where the web view goes: the whole client area.
  RECT view_area() {
    RECT client;
    GetClientRect(hwnd, &client);
    return client;
  }

  void place_edges() {
    const bool resizable = (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_THICKFRAME) != 0;
    edges.place(!decorations && resizable && !IsZoomed(hwnd));
  }

  SIZE page_size() {
    const RECT r = view_area();
    return {r.right - r.left, r.bottom - r.top};
  }

  // After a frame change the page keeps its size; the window grows or
  // shrinks around it.
  void keep_page(SIZE page) {
    if (IsZoomed(hwnd) || IsIconic(hwnd) || page.cx <= 0 || page.cy <= 0) return;
    const SIZE outer =
        outer_size(page, decorations, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), dpi_of(hwnd));
    SetWindowPos(hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  class Native final : public NativeWindow {
   public:
    explicit Native(Win32Window& w) : w_(w) {}
    bool is_minimised() override { return w_.hwnd && IsIconic(w_.hwnd); }
    void restore() override {
      if (w_.hwnd) ShowWindow(w_.hwnd, SW_RESTORE);
    }
    void show() override {
      if (w_.hwnd) ShowWindow(w_.hwnd, SW_SHOW);
    }
    void hide() override {
      if (w_.hwnd) ShowWindow(w_.hwnd, SW_HIDE);
    }
    void bring_to_front() override {
      if (w_.hwnd) SetForegroundWindow(w_.hwnd);
    }
    bool layered() override {
      return w_.hwnd && (GetWindowLongPtrW(w_.hwnd, GWL_EXSTYLE) & WS_EX_LAYERED) != 0;
    }
    void set_layered(bool on) override {
      if (!w_.hwnd) return;
      LONG_PTR ex = GetWindowLongPtrW(w_.hwnd, GWL_EXSTYLE);
      SetWindowLongPtrW(w_.hwnd, GWL_EXSTYLE, on ? (ex | WS_EX_LAYERED) : (ex & ~LONG_PTR{WS_EX_LAYERED}));
    }
    void refresh_frame() override {
      if (w_.hwnd) {
        SetWindowPos(w_.hwnd, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
      }
    }
    bool set_alpha(std::uint8_t alpha) override {
      return w_.hwnd && SetLayeredWindowAttributes(w_.hwnd, 0, alpha, LWA_ALPHA) != FALSE;
    }

   private:
    Win32Window& w_;
  };

  LRESULT hit_test(POINT screen);
  void on_destroy();

 private:
  std::weak_ptr<Core> core_;
  std::string label_;
  Native native_;
};

// Resize edges first (a frameless window has no frame to hold them), then
// the page's title bar as the caption: the system then moves the window on a
// drag and maximises or restores it on a double click, as for a real one.
LRESULT Win32Window::hit_test(POINT screen) {
  RECT r;
  GetWindowRect(hwnd, &r);
  const UINT dpi = dpi_of(hwnd);
  const LONG x = screen.x - r.left;
  const LONG y = screen.y - r.top;
  const LONG width = r.right - r.left;
  const LONG height = r.bottom - r.top;
  const bool resizable = (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_THICKFRAME) != 0;
  if (!decorations && resizable && !IsZoomed(hwnd)) {
    const int edge = frame_thickness(dpi);
    const bool left = x < edge, right = x >= width - edge, top = y < edge, bottom = y >= height - edge;
    if (top && left) return HTTOPLEFT;
    if (top && right) return HTTOPRIGHT;
    if (bottom && left) return HTBOTTOMLEFT;
    if (bottom && right) return HTBOTTOMRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
  }
  POINT client = screen;
  ScreenToClient(hwnd, &client);
  RECT area;
  GetClientRect(hwnd, &area);
  const StripView shown{strip_shown, dpi / 96.0, static_cast<double>(area.right), true};
  return in_drag_strip(desc.drag_strip, shown, client.x, client.y) ? HTCAPTION : HTCLIENT;
}

void Win32Window::on_destroy() {
  auto self = shared_from_this();
  auto c = core();
  bool live = c && c->queue.accepting();
  if (host) host->close();
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  hwnd = nullptr;
  if (c && live) {
    WindowEvent event{WindowEvent::Kind::destroyed};
    c->dispatch_window_event(self, event);
  }
  desc.drop_hooks();
  if (c) c->windows.remove(*self);
}

LRESULT Win32Window::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_NCCALCSIZE:
      if (!decorations && wp) {
        // The whole window is client area; a maximised window keeps its
        // content inside the screen, which its frame would overhang.
        if (IsZoomed(hwnd)) {
          auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lp);
          const int inset = frame_thickness(dpi_of(hwnd));
          InflateRect(&params->rgrc[0], -inset, -inset);
        }
        return 0;
      }
      break;
    case WM_NCHITTEST: {
      if (!decorations) return hit_test({GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
      LRESULT hit = DefWindowProcW(hwnd, msg, wp, lp);
      if (hit != HTCLIENT) return hit;
      return hit_test({GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
    }
    case WM_NCACTIVATE:
      // Without a frame there is nothing to repaint; -1 keeps the system
      // from drawing a caption over the page.
      if (!decorations) return DefWindowProcW(hwnd, msg, wp, -1);
      break;
    case WM_NCLBUTTONDOWN:
      // A press on the bar moves the window only once the pointer really
      // moves: a click stays a click, so that two make a double click.
      if (wp == HTCAPTION) {
        if (DragDetect(hwnd, {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)})) {
          SendMessageW(hwnd, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, lp);
        }
        return 0;
      }
      break;
    case WM_CLOSE: {
      auto c = core();
      WindowEvent event{WindowEvent::Kind::close_requested};
      if (c) c->dispatch_window_event(shared_from_this(), event);
      if (!event.close_prevented && hwnd) DestroyWindow(hwnd);
      return 0;
    }
    case WM_ACTIVATE:
      if (auto c = core()) {
        WindowEvent event{WindowEvent::Kind::focus_changed, LOWORD(wp) != WA_INACTIVE};
        c->dispatch_window_event(shared_from_this(), event);
      }
      break;
    case WM_SIZE:
      if (host) host->resize(view_area());
      place_edges();
      break;
    case WM_PARENTNOTIFY:
      // The engine's window comes later than ours: the edges stay above it.
      if (LOWORD(wp) == WM_CREATE) place_edges();
      break;
    case WM_WINDOWPOSCHANGED:
      // Shown, hidden, minimised, restored or moved: the web view hears of it.
      if (host) {
        host->set_seen(IsWindowVisible(hwnd) && !IsIconic(hwnd));
        if (!(reinterpret_cast<const WINDOWPOS*>(lp)->flags & SWP_NOMOVE)) host->moved();
      }
      break;
    case WM_SETFOCUS:
      if (host) host->focus();
      return 0;
    case WM_ERASEBKGND: {
      RECT client;
      GetClientRect(hwnd, &client);
      HBRUSH brush = CreateSolidBrush(RGB(background.r, background.g, background.b));
      FillRect(reinterpret_cast<HDC>(wp), &client, brush);
      DeleteObject(brush);
      return 1;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      on_destroy();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK Win32Window::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* w = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    w->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
  }
  auto* w = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!w || !w->hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
  return w->handle(msg, wp, lp);
}

Result<std::shared_ptr<Window>> create_win32_window(const std::shared_ptr<Core>& core, WindowDesc desc) {
  register_window_class(kWindowClass, &Win32Window::proc);
  auto w = std::make_shared<Win32Window>(core, std::move(desc));

  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!w->desc.resizable) style &= ~DWORD{WS_THICKFRAME | WS_MAXIMIZEBOX};
  const UINT dpi = GetDpiForSystem();
  const SIZE page{scaled(w->desc.width, dpi), scaled(w->desc.height, dpi)};
  const SIZE outer = outer_size(page, w->decorations, style, dpi);
  HWND hwnd = CreateWindowExW(0, kWindowClass, widen(w->desc.title).c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, outer.cx, outer.cy, nullptr, nullptr, this_module(), w.get());
  if (!hwnd) return Error{last_error("CreateWindowExW")};
  SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(program_icon(*core, false)));
  SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(program_icon(*core, true)));
  w->apply_frame();

  auto host = make_web_view_host(core, hwnd, w->desc);
  if (!host) {
    // Never a window of the program: no events of its end.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    w->hwnd = nullptr;
    DestroyWindow(hwnd);
    return host.error_value();
  }
  w->host = std::move(*host);
  w->view = w->host->view();
  w->host->resize(w->view_area());
  w->edges.create(hwnd);
  w->place_edges();
  core->windows.add(w);
  if (w->desc.visible) ShowWindow(hwnd, SW_SHOWNORMAL);
  return std::shared_ptr<Window>(w);
}

void close_all_windows(Core& core) {
  for (const auto& window : core.windows.all()) {
    if (HWND hwnd = window_handle(*window)) DestroyWindow(hwnd);
  }
}

HWND window_handle(Window& window) {
  return static_cast<Win32Window&>(window).hwnd;
}

void set_drag_strip_shown(Window& window, bool shown) {
  static_cast<Win32Window&>(window).strip_shown = shown;
}

void set_drag_strip_shown(HWND window, bool shown) {
  if (auto* w = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
    w->strip_shown = shown;
}

}  // namespace shell::win32
