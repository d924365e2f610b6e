#pragma once

// Windows, each with one web view.
//
// Threads: the Window operations may be called from any thread; off the UI
// thread they are handed to it. native() is UI thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/result.hpp"
#include "shell/url.hpp"
#include "shell/webview.hpp"

namespace shell {

class App;

// The first page of a window: packaged content or a network address.
struct WindowUrl {
  enum class Kind { app, external };
  Kind kind = Kind::app;
  std::string value;  // "index.html", or an absolute URL

  static WindowUrl app(std::string path) { return {Kind::app, std::move(path)}; }
  static WindowUrl external(std::string url) { return {Kind::external, std::move(url)}; }
};

struct InitScript {
  std::string source;
  bool main_frame_only = false;
};

using PageLoadHook = std::function<void(std::shared_ptr<WebView>, const PageLoadEvent&)>;
// Every navigation of the top-level frame (server redirects included) before
// its page is shown; false cancels it. A frame's own navigations never reach
// it: they go ahead as the engine decides.
using NavigationHook = std::function<bool(const Url&)>;
// A page asked for a pop-up or a new window. The pop-up is always denied: the
// shell never opens a second window for a page.
struct NewWindowRequest {
  std::string url;
  // The user's own action (a click, a key) asked for it, not a script alone.
  bool user_gesture = false;
  // The top-level page asked for it, not one of its frames; false where the
  // engine does not say.
  bool from_top_level = false;
};
using NewWindowHook = std::function<void(const NewWindowRequest&)>;
// Requested: may replace event.destination. Returns whether to allow.
using DownloadHook = std::function<bool(std::shared_ptr<WebView>, DownloadEvent&)>;

// A strip along the top of the page that moves the window, for engines that
// ignore the page's CSS drag region: a primary press there starts a window
// move, a double click toggles maximise. It counts only while the page holds
// an element matching `element` (the page's own title bar).
struct DragStrip {
  double height = 0;       // from the top edge, CSS pixels
  double right_inset = 0;  // left alone at the right end (the page's buttons)
  std::string element;     // CSS selector
};

struct WindowDesc {
  std::string label;
  WindowUrl url;
  std::string title;
  double width = 800;  // inner size, logical pixels
  double height = 600;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  std::string user_agent;                // empty: the engine's own
  std::filesystem::path data_directory;  // empty: the backend's default
  std::vector<InitScript> init_scripts;  // run at document start, in order
  std::optional<DragStrip> drag_strip;
  // The page's requests to the program travel as navigations to a path that
  // holds this. Such a navigation never loads, in any frame: it is stopped
  // before anything is sent or the page is asked to leave, and only the
  // top-level frame's reach on_navigation (an engine that cannot tell frames
  // apart gives it none). Empty: no such path.
  std::string reserved_path;
  // The packaged page shown in place of the engine's error page when a page
  // cannot be reached; its text "{{reason}}" becomes why, in one line.
  // Empty: the engine's own.
  std::string unreachable_page;
  // The engine's developer tools (its inspector, the keys and the menu item
  // that open it): for test builds only, never in the shipped program.
  bool dev_tools = false;
  PageLoadHook on_page_load;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  DownloadHook on_download;

  // Lets go of the hooks once the window has gone: they hold app handles.
  void drop_hooks() {
    on_page_load = nullptr;
    on_navigation = nullptr;
    on_new_window = nullptr;
    on_download = nullptr;
  }
};

// The native window for the steps that the portable operations do not cover.
// UI thread only.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual bool is_minimised() = 0;
  virtual void restore() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void bring_to_front() = 0;
  // Per-window alpha: the layered style, its alpha and the frame refresh that
  // makes a style change take effect.
  virtual bool layered() = 0;
  virtual void set_layered(bool on) = 0;
  virtual void refresh_frame() = 0;
  virtual bool set_alpha(std::uint8_t alpha) = 0;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  virtual Result<void> set_decorations(bool on) = 0;
  virtual Result<void> set_shadow(bool on) = 0;
  virtual Result<void> set_background_color(Rgba color) = 0;
  // Removes the window without any close-requested handling.
  virtual Result<void> destroy() = 0;

  virtual std::shared_ptr<WebView> webview() = 0;

  // Null when the backend has no native window for these steps.
  virtual NativeWindow* native() = 0;
};

struct WindowEvent {
  enum class Kind { close_requested, focus_changed, destroyed, other };
  Kind kind = Kind::other;
  bool focused = false;  // focus_changed

  // close_requested: keep the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

using WindowEventHook = std::function<void(App&, std::shared_ptr<Window>, WindowEvent&)>;

}  // namespace shell
