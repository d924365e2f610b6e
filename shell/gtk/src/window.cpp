// The window: its native operations, its frame and its signals.

#include <algorithm>

#include "facilities.hpp"
#include "view.hpp"

namespace shell::gtk {

namespace {

// What the program's native steps (minimise to tray, opacity) see of the window.
class NativeSteps final : public NativeWindow {
 public:
  // Only a reference is kept. The window owns this object through native_, so the reference stays
  // good for as long as the object exists.
  explicit NativeSteps(ToplevelWindow& w) : w_(w) {}
  // Answers from the flag that on_window_state() last stored, not from a question to GTK.
  bool is_minimised() override { return w_.widget && w_.frame.minimised; }
  void restore() override {
    if (w_.widget) gtk_window_deiconify(GTK_WINDOW(w_.widget));
  }
  void show() override {
    if (w_.widget) w_.show_in_place();
  }
  void hide() override {
    if (w_.widget) w_.hide_in_place();
  }
  void bring_to_front() override {
    if (w_.widget) gtk_window_present(GTK_WINDOW(w_.widget));
  }
  // Per-window alpha is the window's opacity (it shows where a compositor runs).
  bool layered() override { return w_.frame.layered; }
  void set_layered(bool on) override {
    // The flag is kept even when the widget is gone. Switching it off also puts the opacity back
    // to 1.0, or a window faded by set_alpha() would stay faded.
    w_.frame.layered = on;
    if (!on && w_.widget) gtk_widget_set_opacity(w_.widget, 1.0);
  }
  void refresh_frame() override {
    if (w_.widget) gtk_widget_queue_draw(w_.widget);
  }
  bool set_alpha(std::uint8_t alpha) override {
    // False tells the caller that nothing was drawn: the widget is gone, or set_layered(true) has
    // not been called.
    if (!w_.widget || !w_.frame.layered) return false;
    // GTK takes opacity from 0 to 1, so 255 becomes 1.0 and 128 about 0.502.
    gtk_widget_set_opacity(w_.widget, alpha / 255.0);
    return true;
  }

 private:
  ToplevelWindow& w_;
};

}  // namespace

ToplevelWindow::ToplevelWindow(std::weak_ptr<Core> core, WindowDesc d)
    : UiThreadCalls(core),
      desc(std::move(d)),
      core_(std::move(core)),
      label_(desc.label),
      native_(std::make_unique<NativeSteps>(*this)) {}

Result<void> ToplevelWindow::show() {
  return act([](ToplevelWindow& w) { w.show_in_place(); });
}
Result<void> ToplevelWindow::hide() {
  return act([](ToplevelWindow& w) { w.hide_in_place(); });
}
Result<void> ToplevelWindow::minimize() {
  return act([](ToplevelWindow& w) { gtk_window_iconify(GTK_WINDOW(w.widget)); });
}
Result<void> ToplevelWindow::unminimize() {
  return act([](ToplevelWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.widget)); });
}
Result<void> ToplevelWindow::maximize() {
  return act([](ToplevelWindow& w) { gtk_window_maximize(GTK_WINDOW(w.widget)); });
}
Result<void> ToplevelWindow::unmaximize() {
  return act([](ToplevelWindow& w) { gtk_window_unmaximize(GTK_WINDOW(w.widget)); });
}
Result<bool> ToplevelWindow::is_maximized() {
  return query([](ToplevelWindow& w) { return gtk_window_is_maximized(GTK_WINDOW(w.widget)) != FALSE; });
}
Result<bool> ToplevelWindow::is_visible() {
  return query([](ToplevelWindow& w) { return gtk_widget_get_visible(w.widget) != FALSE; });
}
Result<void> ToplevelWindow::set_focus() {
  return act([](ToplevelWindow& w) { gtk_window_present(GTK_WINDOW(w.widget)); });
}
Result<void> ToplevelWindow::set_always_on_top(bool on) {
  return act([on](ToplevelWindow& w) { gtk_window_set_keep_above(GTK_WINDOW(w.widget), on); });
}
Result<void> ToplevelWindow::set_decorations(bool on) {
  return act([on](ToplevelWindow& w) {
    w.frame.decorations = on;
    w.apply_frame();
  });
}
Result<void> ToplevelWindow::set_shadow(bool on) {
  return act([on](ToplevelWindow& w) {
    w.frame.shadow = on;
    w.apply_frame();
  });
}
Result<void> ToplevelWindow::set_background_color(Rgba color) {
  return act([color](ToplevelWindow& w) {
    if (!w.frame.css) {
      w.frame.css = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
      gtk_style_context_add_provider(gtk_widget_get_style_context(w.widget),
                                     GTK_STYLE_PROVIDER(w.frame.css.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    std::string rule = "window { background-color: rgba(" + std::to_string(color.r) + "," +
                       std::to_string(color.g) + "," + std::to_string(color.b) + "," +
                       std::to_string(color.a / 255.0) + "); }";
    gtk_css_provider_load_from_data(w.frame.css.get(), rule.c_str(), -1, nullptr);
  });
}
Result<void> ToplevelWindow::destroy() {
  return act([](ToplevelWindow& w) { gtk_widget_destroy(w.widget); });
}

// Null off the UI thread, after the core has gone, or once cut_off() has cleared the widget. The
// window keeps ownership of what is returned.
NativeWindow* ToplevelWindow::native() {
  auto core = core_.lock();
  if (!core || !core->on_ui() || !widget) return nullptr;
  return native_.get();
}

// Frameless with a shadow is GTK's client-side frame with no title bar
// in it: the shadow and the resize edges stay, the title bar is the page's.
void ToplevelWindow::apply_frame() {
  GtkWindow* w = GTK_WINDOW(widget);
  if (frame.decorations) {
    gtk_window_set_titlebar(w, nullptr);
    frame.titlebar = nullptr;
    gtk_window_set_decorated(w, TRUE);
  } else if (frame.shadow && shadow_shows(widget)) {
    if (!frame.titlebar) {
      frame.titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_window_set_titlebar(w, frame.titlebar);  // never shown: it takes no room
    }
    gtk_window_set_decorated(w, TRUE);
  } else {
    if (frame.titlebar) {
      gtk_window_set_titlebar(w, nullptr);
      frame.titlebar = nullptr;
    }
    gtk_widget_set_visual(widget, nullptr);  // the shadow's alpha visual, if it had one
    gtk_window_set_decorated(w, FALSE);
  }
}

// A maximised or full-screen window keeps its state across a hide by
// itself; only a normal window's place is taken along.
void ToplevelWindow::hide_in_place() {
  GtkWindow* w = GTK_WINDOW(widget);
  // A second hide of a hidden window skips this part, so the place saved by the first one
  // survives.
  if (gtk_widget_get_visible(widget)) {
    // There is no GdkWindow before the widget is realised. The state is then empty and the window
    // counts as a normal one.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
      hidden_at.reset();
    } else {
      Place p;
      gtk_window_get_position(w, &p.x, &p.y);
      gtk_window_get_size(w, &p.width, &p.height);
      hidden_at = p;
    }
  }
  gtk_widget_hide(widget);
}

void ToplevelWindow::show_in_place() {
  if (hidden_at && !gtk_widget_get_visible(widget)) {
    GtkWindow* w = GTK_WINDOW(widget);
    gtk_window_move(w, hidden_at->x, hidden_at->y);
    gtk_window_resize(w, hidden_at->width, hidden_at->height);
  }
  gtk_widget_show(widget);
  if (view) pointer_left_unless_on(*view);
}

void ToplevelWindow::cut_off() {
  signals.disconnect_all();
  widget = nullptr;
  if (view) {
    view->signals.disconnect_all();
    view->main_resource_signals.disconnect_all();
    view->web_view = nullptr;
    view->drag.strip.reset();
  }
  desc.drop_hooks();
}

// ---------------------------------------------------------------- signals

namespace {

ToplevelWindow* win_of(gpointer data) {
  return static_cast<ToplevelWindow*>(data);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The signal carries a bare pointer. Taking a shared one keeps the window alive even if the hook
  // drops the other owners.
  auto self = win_of(data)->shared_from_this();
  auto core = self->core();
  if (!core) return FALSE;
  WindowEvent event{WindowEvent::Kind::close_requested};
  core->dispatch_window_event(self, event);
  // TRUE stops GTK's default handling, which would destroy the window; FALSE lets it go on to
  // "destroy".
  return event.close_prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto self = win_of(data)->shared_from_this();
  auto core = self->core();
  bool live = core && core->queue.accepting();
  self->cut_off();
  if (core && live) {
    WindowEvent event{WindowEvent::Kind::destroyed};
    core->dispatch_window_event(self, event);
  }
  if (core) core->windows.remove(*self);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  // Serves both focus signals; the event's own field tells gaining focus from losing it. FALSE
  // lets GTK do its own focus handling as well.
  auto self = win_of(data)->shared_from_this();
  if (auto core = self->core()) {
    WindowEvent event{WindowEvent::Kind::focus_changed, e->in != 0};
    core->dispatch_window_event(self, event);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  win_of(data)->frame.minimised = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

}  // namespace

// ---------------------------------------------------------------- the windows

Result<std::shared_ptr<Window>> create_gtk_window(const std::shared_ptr<Core>& core, WindowDesc desc) {
  WebKitWebView* webview = new_web_view(*core, desc);

  std::string first =
      desc.url.kind == WindowUrl::Kind::app ? std::string(kPackagedOrigin) + desc.url.value : desc.url.value;
  auto win = std::make_shared<ToplevelWindow>(core, std::move(desc));
  auto view = std::make_shared<PageView>(core, win->label());
  view->web_view = webview;
  view->window = win;
  view->drag.strip = win->desc.drag_strip;
  view->set_url(first.c_str());
  win->view = view;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->widget = window;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, win->desc.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(win->desc.width), static_cast<int>(win->desc.height));
  gtk_window_set_resizable(w, win->desc.resizable);
  if (const auto& icon = core->spec.context.default_window_icon) {
    if (auto pixbuf = pixbuf_from_png(icon->png)) gtk_window_set_icon(w, pixbuf.get());
  }
  win->frame.decorations = win->desc.decorations;
  win->frame.shadow = win->desc.shadow;
  win->apply_frame();
  gtk_widget_show(GTK_WIDGET(webview));
  gtk_container_add(GTK_CONTAINER(window), with_find_bar(*view));

  // Disconnected by cut_off() with the window's end, or the loop's.
  win->signals.connect(window, "delete-event", G_CALLBACK(on_delete), win.get());
  win->signals.connect(window, "destroy", G_CALLBACK(on_destroy), win.get());
  win->signals.connect(window, "focus-in-event", G_CALLBACK(on_focus), win.get());
  win->signals.connect(window, "focus-out-event", G_CALLBACK(on_focus), win.get());
  win->signals.connect(window, "window-state-event", G_CALLBACK(on_window_state), win.get());
  follow_compositing(*win);
  connect_shortcuts(*win);
  connect_navigation(*view);
  connect_page_loads(*view);
  connect_drag(*view);
  connect_zoom(*view);

  core->windows.add(win);
  webkit_web_view_load_uri(webview, first.c_str());
  if (win->desc.visible) gtk_widget_show(window);
  return std::shared_ptr<Window>(win);
}

void close_all_windows(Core& core) {
  auto windows = core.windows.take_all();
  // The process ends after the loop. The engine's objects are left to it:
  // destroying them with replies still on their way crashes the engine.
  // What is cut here is every way back into the program.
  for (auto& window : windows) {
    auto* w = static_cast<ToplevelWindow*>(window.get());
    GtkWidget* widget = w->widget;
    if (!widget) continue;
    w->cut_off();
    gtk_widget_hide(widget);
  }
  core.context_signals.disconnect_all();
}

}  // namespace shell::gtk
