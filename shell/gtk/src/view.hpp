#pragma once

// The window and its web view, as the files that implement them share them.
// Their GTK and WebKit state is touched on the UI thread only.

#include <memory>
#include <optional>
#include <string>

#include "core.hpp"
#include "glib_handles.hpp"
#include "zoom_level.hpp"

namespace shell::gtk {

inline Error destroyed_error() {
  return Error{kWindowDestroyed};
}

class PageView final : public WebView,
                       public std::enable_shared_from_this<PageView>,
                       public UiThreadCalls<PageView> {
 public:
  PageView(std::weak_ptr<Core> core, std::string label)
      : UiThreadCalls(core), core_(std::move(core)), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Result<void> navigate(const Url& url) override;
  Result<void> eval(const std::string& script) override;
  Result<std::string> url() override;
  Result<void> set_background_color(Rgba color) override;
  // cookies.cpp
  Result<std::vector<Cookie>> cookies() override;
  std::optional<std::uint64_t> cookie_changes() override;
  Result<void> delete_cookie(const Cookie& cookie) override;
  Result<void> clear_all_browsing_data() override;
  Result<void> with_native(std::function<void(NativeWebView&)> job) override;

  // The engine's view; null once the window is destroyed.
  WebKitWebView* web_view = nullptr;
  std::weak_ptr<ToplevelWindow> window;
  SignalConnections signals;  // on web_view, of every concern
  // On the main frame's current main resource (its redirects).
  SignalConnections main_resource_signals;

  // Page loads as the program is told of them (web_view.cpp).
  PageLoadSequence loads;

  // The native drag of the page's title bar (drag.cpp).
  struct DragGesture {
    std::optional<DragStrip> strip;
    bool bar_shown = false;  // the page's title bar is there to be dragged
    bool pressed = false;
    double x = 0, y = 0;            // the press, in the view
    double root_x = 0, root_y = 0;  // the press, on the screen
  } drag;

  // The engine draws nothing of the page being left while the next one
  // loads, so the packaged loading page would never be seen if the program
  // moved on before it was drawn once: such a move waits for its first
  // frame, a second at most.
  struct FirstFrameHold {
    bool drawn = false;
    std::string url;
    guint timeout = 0;
  } hold;

  CrashReloads crashes;

  bool alive() const { return web_view != nullptr; }
  static const char* gone_text() { return kWindowDestroyed; }
  bool url_starts_packaged() {
    std::lock_guard lock(mu_);
    return url_.rfind(kPackagedOrigin, 0) == 0;
  }
  void set_url(const char* uri) {
    std::lock_guard lock(mu_);
    url_ = uri ? uri : "";
  }
  void load(const std::string& url);
  void probe_bar();
  // Marks the page drawn two animation frames from now, and lets a held
  // navigation go.
  void wait_for_first_frame();
  // The engine has named the address of the main frame's load that started:
  // the navigation hook decides on it, and the program is told.
  void main_frame_load_named(const std::string& url);
  std::shared_ptr<Core> core() { return core_.lock(); }

 private:
  void release_held();
  void ask_page(const char* body, GVariant* args, std::function<void(PageView&, bool)> answer);

  // Worker-only: starts `begin` on the UI thread and waits for what it sends.
  template <class T>
  Result<T> worker_call(const char* what,
                        std::function<void(PageView&, std::shared_ptr<OneShotSender<Result<T>>>)> begin) {
    return shell::worker_call<T>(core_, what,
                                 [self = shared_from_this(), begin = std::move(begin)](auto sender) {
                                   if (!self->web_view) return sender->send(destroyed_error());
                                   begin(*self, sender);
                                 });
  }

  std::weak_ptr<Core> core_;
  std::string label_;
  std::mutex mu_;
  std::string url_;
};

class ToplevelWindow final : public Window,
                             public std::enable_shared_from_this<ToplevelWindow>,
                             public UiThreadCalls<ToplevelWindow> {
 public:
  ToplevelWindow(std::weak_ptr<Core> core, WindowDesc d);

  std::string label() const override { return label_; }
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
  std::shared_ptr<WebView> webview() override { return view; }
  NativeWindow* native() override;

  GtkWidget* widget = nullptr;  // null once destroyed
  SignalConnections signals;    // on widget
  WindowDesc desc;
  std::shared_ptr<PageView> view;

  // The frame as asked for, and what the native steps keep.
  struct Frame {
    bool decorations = true;
    bool shadow = true;
    bool minimised = false;
    bool layered = false;
    GtkWidget* titlebar = nullptr;
    GRef<GtkCssProvider> css;  // the background colour, once set
  } frame;

  // Where the window was when it was last hidden: on X11 the window manager
  // places a window anew each time it is mapped.
  struct Place {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Place> hidden_at;

  void apply_frame();
  void hide_in_place();
  void show_in_place();
  // Cuts the window and its view off from the native objects, their
  // signals included, and from the program's hooks, which hold app handles.
  void cut_off();

  std::shared_ptr<Core> core() { return core_.lock(); }
  bool alive() const { return widget != nullptr; }
  static const char* gone_text() { return kWindowDestroyed; }

 private:
  std::weak_ptr<Core> core_;
  std::string label_;
  std::unique_ptr<NativeWindow> native_;
};

// Deleting a cookie needs the engine's own copy (it matches on the value
// too), so the cookie is looked up first and every copy of it deleted; the
// last copy's reply answers (cookies.cpp).
struct CookieDeletion {
  std::shared_ptr<OneShotSender<Result<bool>>> sender;
  WebKitCookieManager* manager = nullptr;
  Cookie target;
  int pending = 0;
  std::string failure;
};
void cookie_copy_deleted(GObject* source, GAsyncResult* res, gpointer deletion);

// The engine's view for a new window, with the window's scripts and
// settings, in the one web context (web_view.cpp).
WebKitWebView* new_web_view(Core& core, const WindowDesc& desc);

// Asks the navigation hook about a main-frame navigation (navigation.cpp).
bool navigation_allowed(PageView& view, const std::string& target);

// The handlers of each concern, connected once the window is built.
void connect_page_loads(PageView& view);  // web_view.cpp
void connect_navigation(PageView& view);  // navigation.cpp
void connect_drag(PageView& view);        // drag.cpp

// Whether a window's client-side shadow can be seen, and the frame that
// follows the compositor's coming and going (compositing.cpp).
bool shadow_shows(GtkWidget* window);
void follow_compositing(ToplevelWindow& window);

// The window's own keys (shortcuts.cpp), and page zoom from them and from
// Ctrl with the wheel (zoom.cpp).
void connect_shortcuts(ToplevelWindow& window);
bool zoom_key(PageView& view, guint keyval, GdkModifierType mods);
void connect_zoom(PageView& view);
// The view in an overlay with its find bar, and the find bar's keys
// (find_bar.cpp).
GtkWidget* with_find_bar(PageView& view);
bool find_key(PageView& view, guint keyval, GdkModifierType mods);
// Printing from the keyboard (print.cpp).
bool print_key(PageView& view, guint keyval, GdkModifierType mods);

// Tells the page that the pointer has left it, unless it is on the view
// (pointer.cpp).
void pointer_left_unless_on(PageView& view);

// The web context's parts.
void serve_packaged_content(Core& core, WebKitWebContext* context);  // packaged_scheme.cpp
void connect_downloads(Core& core, WebKitWebContext* context);       // downloads.cpp

}  // namespace shell::gtk
