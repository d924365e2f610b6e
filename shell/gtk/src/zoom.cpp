// Page zoom from the keyboard and from Ctrl with the wheel, as WebView2 gives
// it. The drag strip's hit test reads the view's zoom level, so the bar's
// native drag follows it.

#include "view.hpp"
#include "zoom_level.hpp"

namespace shell::gtk {

namespace {

void zoom_page(PageView& v, ZoomStep step) {
  if (!v.web_view) return;
  webkit_web_view_set_zoom_level(v.web_view, next_zoom(webkit_web_view_get_zoom_level(v.web_view), step));
}

// A touchpad scrolls in fractions of a wheel notch: one step per notch.
struct SmoothScroll {
  double pending = 0;
};

gboolean on_scroll(GtkWidget* widget, GdkEventScroll* e, gpointer data) {
  if ((e->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  auto* v = static_cast<PageView*>(data);
  int steps = 0;
  if (e->direction == GDK_SCROLL_UP) steps = 1;
  if (e->direction == GDK_SCROLL_DOWN) steps = -1;
  if (e->direction == GDK_SCROLL_SMOOTH) {
    auto* smooth = static_cast<SmoothScroll*>(g_object_get_data(G_OBJECT(widget), "veltro-zoom-scroll"));
    smooth->pending -= e->delta_y;
    if (smooth->pending >= 1 || smooth->pending <= -1) {
      steps = smooth->pending > 0 ? 1 : -1;
      smooth->pending = 0;
    }
  }
  if (steps != 0) zoom_page(*v, steps > 0 ? ZoomStep::in : ZoomStep::out);
  return TRUE;  // the page does not scroll under a zoom
}

}  // namespace

bool zoom_key(PageView& v, guint keyval, GdkModifierType mods) {
  const bool ctrl = mods == GDK_CONTROL_MASK;
  // Plus is Shift with "=" on many layouts.
  const bool ctrl_any_shift = ctrl || mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if (ctrl_any_shift && (keyval == GDK_KEY_plus || keyval == GDK_KEY_equal || keyval == GDK_KEY_KP_Add)) {
    zoom_page(v, ZoomStep::in);
  } else if (ctrl && (keyval == GDK_KEY_minus || keyval == GDK_KEY_KP_Subtract)) {
    zoom_page(v, ZoomStep::out);
  } else if (ctrl && (keyval == GDK_KEY_0 || keyval == GDK_KEY_KP_0)) {
    zoom_page(v, ZoomStep::reset);
  } else {
    return false;
  }
  return true;
}

void connect_zoom(PageView& v) {
  g_object_set_data_full(G_OBJECT(v.web_view), "veltro-zoom-scroll", new SmoothScroll,
                         [](gpointer p) { delete static_cast<SmoothScroll*>(p); });
  gtk_widget_add_events(GTK_WIDGET(v.web_view), GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  v.signals.connect(v.web_view, "scroll-event", G_CALLBACK(on_scroll), &v);
}

}  // namespace shell::gtk
