// The window: its operations, its frame, its drag strip, closing and opacity.

#include <gtest/gtest.h>

#include <atomic>

#include "desktop_fixture.hpp"
#include "webview_host.hpp"

namespace shell::win32::testing {
namespace {

// Asks the system for the style on each call, so a wait that polls this sees the native window's
// current state.
bool has_ex_style(HWND hwnd, LONG_PTR bit) {
  return (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & bit) != 0;
}

// Each operation is called from the test thread and then polled for on the native window: an ok
// result alone is not taken as proof that the state has changed.
TEST(Window, OperationsFromAWorkerReachTheNativeWindow) {
  WindowApp w(main_window(false));
  EXPECT_FALSE(IsWindowVisible(w.hwnd));
  // The fallback is the opposite of the expected value, so a query that fails also fails the test
  // instead of passing for "hidden". The later value_or calls are chosen the same way.
  EXPECT_EQ(w.window->is_visible().value_or(true), false);

  ASSERT_TRUE(w.window->show().ok());
  ASSERT_TRUE(w.running().wait_until([&] { return IsWindowVisible(w.hwnd) != FALSE; }));
  EXPECT_EQ(w.window->is_visible().value_or(false), true);

  ASSERT_TRUE(w.window->maximize().ok());
  ASSERT_TRUE(w.running().wait_until([&] { return IsZoomed(w.hwnd) != FALSE; }));
  // Wine may report the window manager's view a moment later.
  EXPECT_TRUE(w.running().wait_until([&] { return w.window->is_maximized().value_or(false); }));
  ASSERT_TRUE(w.window->unmaximize().ok());
  // Under Wine the window manager's late answer to the maximise can maximise
  // the window again after the restore (seen on a new prefix): restore until
  // the state holds.
  EXPECT_TRUE(w.running().wait_until([&] {
    // The result is dropped because the next poll looks at IsZoomed again and repeats the call if
    // it is still needed.
    if (IsZoomed(w.hwnd)) (void)w.window->unmaximize();
    // An error counts as "still maximised" here, so the wait goes on until the shell gives a real
    // answer of false.
    return w.window->is_maximized().value_or(true) == false;
  }));

  ASSERT_TRUE(w.window->minimize().ok());
  ASSERT_TRUE(w.running().wait_until([&] { return IsIconic(w.hwnd) != FALSE; }));
  ASSERT_TRUE(w.window->unminimize().ok());
  ASSERT_TRUE(w.running().wait_until([&] { return IsIconic(w.hwnd) == FALSE; }));

  ASSERT_TRUE(w.window->set_always_on_top(true).ok());
  ASSERT_TRUE(w.running().wait_until([&] { return has_ex_style(w.hwnd, WS_EX_TOPMOST); }));
  ASSERT_TRUE(w.window->set_always_on_top(false).ok());
  ASSERT_TRUE(w.running().wait_until([&] { return !has_ex_style(w.hwnd, WS_EX_TOPMOST); }));

  ASSERT_TRUE(w.window->hide().ok());
  ASSERT_TRUE(w.running().wait_until([&] { return IsWindowVisible(w.hwnd) == FALSE; }));
  EXPECT_EQ(w.running().quit(), 0);
}

TEST(Window, AFramelessWindowIsAllClientAreaOfTheAskedSize) {
  WindowApp w(main_window(true));
  // Run through on_ui, so both rectangles are read in one go on the window's own thread. The
  // client rectangle starts at 0,0, which makes inner.right its width and inner.bottom its height.
  auto sizes = [&] {
    RECT outer = w.rect();
    RECT inner{};
    GetClientRect(w.hwnd, &inner);
    return std::pair{outer, inner};
  };
  auto [outer, inner] = w.running().on_ui(sizes);
  const UINT dpi = GetDpiForSystem();
  // The asked 800 by 600 is in units of 96 dpi: at 96 dpi the width stays 800 pixels, at 144 dpi
  // it is 800 * 144 / 96 = 1200 and the height 900.
  EXPECT_EQ(inner.right, MulDiv(800, static_cast<int>(dpi), 96));
  EXPECT_EQ(inner.bottom, MulDiv(600, static_cast<int>(dpi), 96));
  // Equal outer and client sizes leave no room for a frame or caption.
  EXPECT_EQ(outer.right - outer.left, inner.right);
  EXPECT_EQ(outer.bottom - outer.top, inner.bottom);

  // With decorations the system's frame and caption come back around the page.
  ASSERT_TRUE(w.window->set_decorations(true).ok());
  w.running().settle();
  // Assigns to the two names bound above, so the same reading is compared before and after the
  // change.
  std::tie(outer, inner) = w.running().on_ui(sizes);
  EXPECT_LT(inner.bottom, outer.bottom - outer.top);
  EXPECT_EQ(w.running().quit(), 0);
}

// As the program makes its window: with the system's frame, then frameless.
TEST(Window, MadeFramelessAfterwardsThePageKeepsItsSizeUpToTheEdgesWhichStillResize) {
  WindowDesc desc = main_window(true);
  desc.decorations = true;
  WindowApp w(desc);
  ASSERT_TRUE(w.window->set_decorations(false).ok());
  ASSERT_TRUE(w.window->set_shadow(true).ok());
  w.running().settle();
  const int dpi = static_cast<int>(GetDpiForWindow(w.hwnd));
  const SIZE asked{MulDiv(800, dpi, 96), MulDiv(600, dpi, 96)};
  auto client = [&] {
    return w.running().on_ui([&] {
      RECT r{};
      GetClientRect(w.hwnd, &r);
      return r;
    });
  };
  RECT inner = client();
  RECT outer = w.rect();
  EXPECT_EQ(inner.right, asked.cx);
  EXPECT_EQ(inner.bottom, asked.cy);
  EXPECT_EQ(outer.right - outer.left, asked.cx);
  EXPECT_EQ(outer.bottom - outer.top, asked.cy);
#ifdef VT_WIN32_STANDIN
  // The engine's window is the page: it takes the whole client area.
  HWND page = FindWindowExW(w.hwnd, nullptr, L"VtStandInWebView", nullptr);
  ASSERT_NE(page, nullptr);
  RECT at{};
  GetWindowRect(page, &at);
  MapWindowPoints(nullptr, w.hwnd, reinterpret_cast<POINT*>(&at), 2);
  EXPECT_EQ(at.left, 0);
  EXPECT_EQ(at.top, 0);
  EXPECT_EQ(at.right, asked.cx);
  EXPECT_EQ(at.bottom, asked.cy);
#endif

  // What the pointer meets along the edges, above the page, answers as the
  // frame's edges would.
  ASSERT_TRUE(w.running().wait_until([&] { return IsWindowVisible(w.hwnd) != FALSE; }));
  struct Case {
    int x, y;
    LRESULT expected;
  };
  const Case cases[] = {
      {1, 1, HTTOPLEFT},
      {asked.cx / 2, 1, HTTOP},
      {asked.cx - 2, 1, HTTOPRIGHT},
      {1, asked.cy / 2, HTLEFT},
      {asked.cx - 2, asked.cy / 2, HTRIGHT},
      {1, asked.cy - 2, HTBOTTOMLEFT},
      {asked.cx / 2, asked.cy - 2, HTBOTTOM},
      {asked.cx - 2, asked.cy - 2, HTBOTTOMRIGHT},
  };
  for (const auto& c : cases) {
    POINT p{c.x, c.y};
    ClientToScreen(w.hwnd, &p);
    HWND under = WindowFromPoint(p);
    EXPECT_NE(under, nullptr);
    EXPECT_EQ(SendMessageW(under, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)), c.expected)
        << "at " << c.x << "," << c.y;
  }

  // With the frame back, the page keeps its size inside it.
  ASSERT_TRUE(w.window->set_decorations(true).ok());
  w.running().settle();
  inner = client();
  EXPECT_EQ(inner.right, asked.cx);
  EXPECT_EQ(inner.bottom, asked.cy);
  EXPECT_EQ(w.running().quit(), 0);
}

TEST(Window, TheEdgesResizeAndThePageBarIsTheCaption) {
  WindowApp w(main_window(true));
  const RECT r = w.rect();
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  auto hit = [&](int x, int y) {
    return SendMessageW(w.hwnd, WM_NCHITTEST, 0, MAKELPARAM(r.left + x, r.top + y));
  };
  // Before the page shows its bar, the strip is page like the rest.
  EXPECT_EQ(hit(width / 2, 16), HTCLIENT);
  ASSERT_TRUE(w.show_page_bar());

  struct Case {
    int x, y;
    LRESULT expected;
  };
  const int right_buttons = width - 138;  // the page's own buttons
  const Case cases[] = {
      {1, 1, HTTOPLEFT},
      {width / 2, 1, HTTOP},
      {width - 2, 1, HTTOPRIGHT},
      {1, height / 2, HTLEFT},
      {width - 2, height / 2, HTRIGHT},
      {1, height - 2, HTBOTTOMLEFT},
      {width / 2, height - 2, HTBOTTOM},
      {width - 2, height - 2, HTBOTTOMRIGHT},
      {width / 2, 16, HTCAPTION},
      {20, 31, HTCAPTION},
      {right_buttons - 2, 16, HTCAPTION},
      {right_buttons + 2, 16, HTCLIENT},
      {width / 2, 33, HTCLIENT},
      {width / 2, height / 2, HTCLIENT},
  };
  for (const auto& c : cases) EXPECT_EQ(hit(c.x, c.y), c.expected) << "at " << c.x << "," << c.y;

  // Maximised, the edges resize nothing: the top row is the bar's.
  ASSERT_TRUE(w.window->maximize().ok());
  ASSERT_TRUE(w.running().wait_until([&] { return IsZoomed(w.hwnd) != FALSE; }));
  // Under Wine the maximised size comes a moment after the state: ask again
  // until the geometry has settled.
  LRESULT at_top = HTNOWHERE;
  w.running().wait_until([&] {
    RECT client{};
    GetClientRect(w.hwnd, &client);
    POINT top{client.right / 2, 1};
    ClientToScreen(w.hwnd, &top);
    at_top = SendMessageW(w.hwnd, WM_NCHITTEST, 0, MAKELPARAM(top.x, top.y));
    return at_top == HTCAPTION;
  });
  EXPECT_EQ(at_top, HTCAPTION);
  EXPECT_EQ(w.running().quit(), 0);
}

TEST(Window, ADragOnThePageBarMovesTheWindowAndADoubleClickMaximisesIt) {
  if (xdotool().empty()) GTEST_SKIP() << "real input needs xdotool under Wine";
  WindowApp w(main_window(true));
  ASSERT_TRUE(w.show_page_bar());
  // Let the window manager place the window first.
  ASSERT_TRUE(w.running().wait_until([&] { return IsWindowVisible(w.hwnd) != FALSE; }));
  Sleep(300);
  const RECT before = w.rect();
  const int x = before.left + 300;
  const int y = before.top + 16;
  x_input("mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
  for (int i = 1; i <= 10; ++i) {
    x_input("mousemove " + std::to_string(x + 12 * i) + " " + std::to_string(y + 8 * i));
  }
  x_input("mouseup 1");
  // The window follows the pointer once the drag has begun (the window
  // manager takes it after a few pixels).
  ASSERT_TRUE(w.running().wait_until([&] {
    RECT now = w.rect();
    const LONG dx = now.left - before.left;
    const LONG dy = now.top - before.top;
    return dx >= 60 && dx <= 120 && dy * 3 == dx * 2;
  })) << "the window is at "
      << w.rect().left << "," << w.rect().top << ", was at " << before.left << "," << before.top;

  const RECT moved = w.rect();
  x_input("mousemove " + std::to_string(moved.left + 300) + " " + std::to_string(moved.top + 16) +
          " click --repeat 2 --delay 30 1");
  ASSERT_TRUE(w.running().wait_until([&] { return IsZoomed(w.hwnd) != FALSE; }));
  EXPECT_EQ(w.window->is_maximized().value_or(false), true);
  POINT bar{300, 16};
  ClientToScreen(w.hwnd, &bar);
  x_input("mousemove " + std::to_string(bar.x) + " " + std::to_string(bar.y) +
          " click --repeat 2 --delay 30 1");
  ASSERT_TRUE(w.running().wait_until([&] { return IsZoomed(w.hwnd) == FALSE; }));

  // A drag on the page below the bar moves nothing.
  Sleep(300);  // the window manager puts the restored window back first
  const RECT still = w.rect();
  x_input("mousemove " + std::to_string(still.left + 300) + " " + std::to_string(still.top + 200) +
          " mousedown 1 mousemove " + std::to_string(still.left + 400) + " " +
          std::to_string(still.top + 300) + " mouseup 1");
  Sleep(300);
  EXPECT_EQ(w.rect().left, still.left);
  EXPECT_EQ(w.rect().top, still.top);
  EXPECT_EQ(w.running().quit(), 0);
}

struct Events {
  std::mutex mu;
  std::vector<std::string> seen;
  // Outside the lock, so it is atomic: the test flips it while the hook may be reading it.
  std::atomic<bool> keep_open = true;
  void add(std::string e) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(e));
  }
  // Matches whole entries only: "destroyed" does not find "destroyed main".
  bool has(const std::string& e) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), e) != seen.end();
  }
  // Joins the log for failure messages, as in "focused; close requested; ".
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& e : seen) out += e + "; ";
    return out;
  }
};

#ifdef VT_WIN32_STANDIN
// The window's menu opened (WM_INITMENUPOPUP for a window menu), seen on the
// UI thread.
std::atomic<bool> g_window_menu{false};
LRESULT CALLBACK watch_menus(int code, WPARAM wp, LPARAM lp) {
  const auto* m = reinterpret_cast<const CWPSTRUCT*>(lp);
  if (code == HC_ACTION && m->message == WM_INITMENUPOPUP && HIWORD(m->lParam)) g_window_menu = true;
  return CallNextHookEx(nullptr, code, wp, lp);
}

TEST(Window, AltSpaceInThePageOpensTheWindowsMenuAndThePagesOwnKeysStayThePages) {
  WindowApp w(main_window(true));
  ASSERT_TRUE(w.show_page_bar());
  HHOOK hook =
      SetWindowsHookExW(WH_CALLWNDPROC, watch_menus, nullptr, GetWindowThreadProcessId(w.hwnd, nullptr));
  ASSERT_NE(hook, nullptr);
  g_window_menu = false;
  standin_check(standin_page_key(VK_SPACE, 1), "a key");
  EXPECT_TRUE(w.running().wait_until([] { return g_window_menu.load(); }));
  EXPECT_EQ(standin_count("key-to-host alt+32"), 1);
  // A key of the page's own stays the page's.
  standin_check(standin_page_key('A', 0), "a key");
  EXPECT_TRUE(w.running().wait_until([] { return standin_count("key-to-page 65") == 1; }));
  UnhookWindowsHookEx(hook);
  // The menu's loop runs the program's jobs too.
  w.running().on_ui([] { return EndMenu(); });
  EXPECT_EQ(w.running().quit(), 0);
}
#endif

// Closes the same window twice: the first time the hook prevents it and hides the window, the
// second time it lets the close run through to destruction.
TEST(Window, CloseAsksTheWindowEventHookWhichMayKeepTheWindow) {
  // Shared with the hook, which holds its own reference, so the log lives as long as either side
  // needs it.
  auto events = std::make_shared<Events>();
  WindowApp w(main_window(true), [events](App&, std::shared_ptr<Window> window, WindowEvent& e) {
    switch (e.kind) {
      case WindowEvent::Kind::close_requested:
        events->add("close requested");
        // What the program does: hide to the tray.
        if (events->keep_open) {
          // The event is passed by reference, which is how this refusal gets back to the code that
          // raised it.
          e.prevent_close();
          (void)window->hide();
        }
        break;
      case WindowEvent::Kind::focus_changed:
        events->add(e.focused ? "focused" : "unfocused");
        break;
      case WindowEvent::Kind::destroyed:
        events->add("destroyed " + window->label());
        break;
      default:
        break;
    }
  });
  // Focus once the window manager has the window.
  Sleep(300);
  ASSERT_TRUE(w.window->set_focus().ok());
  EXPECT_TRUE(w.running().wait_until([&] { return events->has("focused"); }));

  // Posting returns at once and the window's thread handles the message later, so the outcome has
  // to be waited for.
  PostMessageW(w.hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(w.running().wait_until([&] { return events->has("close requested"); })) << events->all();
  ASSERT_TRUE(w.running().wait_until([&] { return IsWindowVisible(w.hwnd) == FALSE; })) << events->all();
  // Hidden but alive: the native window still exists and the app still finds it by its label.
  EXPECT_TRUE(IsWindow(w.hwnd));
  EXPECT_NE(w.app().get_window("main"), nullptr);
  EXPECT_FALSE(events->has("destroyed main"));

  // Must be cleared before the second close is posted, or the hook could still read true and keep
  // the window.
  events->keep_open = false;
  PostMessageW(w.hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(w.running().wait_until([&] { return events->has("destroyed main"); })) << events->all();
  // The event comes while the window is being destroyed.
  EXPECT_TRUE(w.running().wait_until([&] { return IsWindow(w.hwnd) == FALSE; }));
  EXPECT_EQ(w.app().get_window("main"), nullptr);
  // The shell's object outlives the native window through w.window; its calls then answer with an
  // error.
  EXPECT_EQ(w.window->is_visible().error(), "the window has been destroyed");
  EXPECT_EQ(w.running().quit(), 0);
}

TEST(Window, DestroyRemovesTheWindowWithoutAskingTheHook) {
  auto events = std::make_shared<Events>();
  WindowApp w(main_window(false), [events](App&, std::shared_ptr<Window>, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::close_requested) events->add("close requested");
    if (e.kind == WindowEvent::Kind::destroyed) events->add("destroyed");
  });
  ASSERT_TRUE(w.window->destroy().ok());
  ASSERT_TRUE(w.running().wait_until([&] { return events->has("destroyed"); }));
  EXPECT_FALSE(events->has("close requested"));
  EXPECT_TRUE(w.app().windows().empty());
  EXPECT_EQ(w.running().quit(), 0);
}

#ifdef VT_WIN32_STANDIN
// Closing an engine destroys its window, which gives the focus back to ours
// while the engine goes: the host must not hand it on to the closed engine.
TEST(Window, AnEngineThatHeldTheFocusIsClosedWithoutBeingTouchedAgain) {
  WindowApp w(main_window(true));
  ASSERT_TRUE(w.running().wait_until([] { return standin_count("controller-created") == 1; }));
  ASSERT_TRUE(w.window->set_focus().ok());
  ASSERT_TRUE(w.running().wait_until([] { return standin_count("focus 0") > 0; }));
  // The browser process ends: the old engine goes, a new one is made.
  standin_check(standin_process_failed(2), "the browser process's end");
  ASSERT_TRUE(w.running().wait_until([] { return standin_count("controller-created") == 2; }));
  // The window kept the focus, so the new engine takes it.
  EXPECT_TRUE(w.running().wait_until([] {
    auto lines = standin_lines();
    auto made = std::find(lines.rbegin(), lines.rend(), "controller-created");
    return std::find(lines.rbegin(), made, "focus 0") != made;
  }));
  EXPECT_EQ(w.running().quit(), 0);
  // The harness fails the test on any call the engine saw after its Close.
}
#endif

TEST(Window, NativeOpacityIsTheLayeredWindowsAlpha) {
  WindowApp w(main_window(true));
  EXPECT_EQ(w.window->native(), nullptr) << "the native window is the UI thread's alone";
  // The steps are noted as strings on the UI thread and compared in one go afterwards, so a
  // failure shows how far the sequence got.
  auto outcome = w.running().on_ui([&] {
    NativeWindow* native = w.window->native();
    std::vector<std::string> out;
    if (!native) return std::vector<std::string>{"no native window"};
    // Tried before the layered style is set, where a refusal is the expected result.
    out.push_back(native->set_alpha(128) ? "alpha without the layered style" : "refused");
    native->set_layered(true);
    native->refresh_frame();
    out.push_back(native->layered() ? "layered" : "not layered");
    out.push_back(native->set_alpha(128) ? "alpha set" : "alpha refused");
    BYTE alpha = 0;
    DWORD flags = 0;
    // Reads the value back from the system. LWA_ALPHA in the flags shows that the alpha is in
    // force and not just a colour key.
    GetLayeredWindowAttributes(w.hwnd, nullptr, &alpha, &flags);
    out.push_back("alpha " + std::to_string(alpha) + ((flags & LWA_ALPHA) ? " by alpha" : ""));
    native->set_layered(false);
    native->refresh_frame();
    out.push_back(has_ex_style(w.hwnd, WS_EX_LAYERED) ? "still layered" : "opaque");
    return out;
  });
  EXPECT_EQ(outcome,
            (std::vector<std::string>{"refused", "layered", "alpha set", "alpha 128 by alpha", "opaque"}));
  EXPECT_EQ(w.running().quit(), 0);
}

TEST(Window, TheWebViewRefusesWorkerOnlyCallsOnTheUiThread) {
  WindowApp w(main_window(false));
  auto view = w.window->webview();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->label(), "main");
#ifndef VT_HAVE_WEBVIEW2
  // Without the WebView2 SDK the view refuses everything, saying why.
  EXPECT_EQ(view->navigate(*Url::parse("https://example.com/")).error(), kNoWebViewHost);
  EXPECT_EQ(view->cookies().error(), kNoWebViewHost);
#endif
  // Worker-only: on the UI thread it says so before anything else, instead
  // of waiting for itself.
  auto on_ui = w.running().on_ui([&] { return view->cookies().error(); });
  // Without the SDK the same call from the test thread gives kNoWebViewHost, so getting this text
  // instead shows that the thread is checked first.
  EXPECT_EQ(on_ui, "cookies() waits for the UI thread: call it from a worker");
  EXPECT_EQ(w.running().quit(), 0);
}

}  // namespace
}  // namespace shell::win32::testing
