// The native drag of the page's title bar, and its double click.

#include "view.hpp"

namespace shell::gtk {

namespace {

// Turns presses on the page's drag strip into window moves, and a double click there into maximize
// or restore. A press is only remembered in v.drag; on_motion starts the move once the pointer has
// gone far enough, and on_button_release forgets a press that never became a drag. The handlers
// share the pressed flag, which is set only while a single press waits for one of these ends.
PageView* view_data(gpointer data) {
  return static_cast<PageView*>(data);
}

bool in_strip(PageView& v, GtkWidget* widget, double x, double y) {
  // Zoom and width are read afresh for each press, so a zoomed or resized view needs no update
  // here.
  if (!v.web_view) return false;
  StripView shown{v.drag.bar_shown, webkit_web_view_get_zoom_level(v.web_view),
                  static_cast<double>(gtk_widget_get_allocated_width(widget))};
  return in_drag_strip(v.drag.strip, shown, x, y);
}

gboolean on_button_press(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  auto* v = view_data(data);
  if (e->button != GDK_BUTTON_PRIMARY || !in_strip(*v, widget, e->x, e->y)) return FALSE;
  auto win = v->window.lock();
  if (!win || !win->widget) return FALSE;
  // GDK sends a plain press before the double-click event, so pressed is already set again;
  // clearing it keeps a small movement after the double click from dragging the window.
  if (e->type == GDK_2BUTTON_PRESS) {
    v->drag.pressed = false;
    GtkWindow* w = GTK_WINDOW(win->widget);
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return TRUE;
  }
  if (e->type == GDK_BUTTON_PRESS) {
    v->drag.pressed = true;
    // Two positions are kept: the widget's for the distance check, the screen's because
    // gtk_window_begin_move_drag expects root coordinates.
    v->drag.x = e->x;
    v->drag.y = e->y;
    v->drag.root_x = e->x_root;
    v->drag.root_y = e->y_root;
  }
  return TRUE;  // the page never sees presses on its drag strip
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
  auto* v = view_data(data);
  if (!v->drag.pressed) return FALSE;
  // Motion without the primary button held means the release was missed, so the stale press is
  // dropped.
  if (!(e->state & GDK_BUTTON1_MASK)) {
    v->drag.pressed = false;
    return FALSE;
  }
  // Moving only once the pointer has really moved keeps double clicks apart
  // from drags.
  if (!gtk_drag_check_threshold(widget, static_cast<int>(v->drag.x), static_cast<int>(v->drag.y),
                                static_cast<int>(e->x), static_cast<int>(e->y))) {
    return TRUE;
  }
  // Cleared before the move starts, since the window manager then takes the pointer and the
  // release may not come back here.
  v->drag.pressed = false;
  auto win = v->window.lock();
  if (!win || !win->widget) return TRUE;
  gtk_window_begin_move_drag(GTK_WINDOW(win->widget), GDK_BUTTON_PRIMARY, static_cast<int>(v->drag.root_x),
                             static_cast<int>(v->drag.root_y), e->time);
  return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* v = view_data(data);
  if (e->button != GDK_BUTTON_PRIMARY || !v->drag.pressed) return FALSE;
  v->drag.pressed = false;
  return TRUE;
}

}  // namespace

void connect_drag(PageView& v) {
  v.signals.connect(v.web_view, "button-press-event", G_CALLBACK(on_button_press), &v);
  v.signals.connect(v.web_view, "button-release-event", G_CALLBACK(on_button_release), &v);
  v.signals.connect(v.web_view, "motion-notify-event", G_CALLBACK(on_motion), &v);
}

}  // namespace shell::gtk
