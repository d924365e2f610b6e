// A window hidden while the pointer is on it (the bar's Close, Minimize to
// the tray) comes back with the engine's idea of the pointer where it was
// when the window went, so the button that was under it would be drawn
// hovered until the pointer came back: a window that is shown with the
// pointer elsewhere tells its page that the pointer is not on it.

#include "view.hpp"

namespace shell::gtk {

void pointer_left_unless_on(PageView& v) {
  if (!v.web_view) return;
  GtkWidget* widget = GTK_WIDGET(v.web_view);
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window || !gtk_widget_get_mapped(widget)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
  if (x >= 0 && y >= 0 && x < gtk_widget_get_allocated_width(widget) &&
      y < gtk_widget_get_allocated_height(widget))
    return;
  GdkEvent* e = gdk_event_new(GDK_LEAVE_NOTIFY);
  e->crossing.window = GDK_WINDOW(g_object_ref(window));
  e->crossing.send_event = TRUE;
  e->crossing.time = GDK_CURRENT_TIME;
  // Outside the view, so that no hit test of the page finds an element.
  e->crossing.x = -1;
  e->crossing.y = -1;
  e->crossing.mode = GDK_CROSSING_NORMAL;
  e->crossing.detail = GDK_NOTIFY_ANCESTOR;
  gdk_event_set_device(e, pointer);
  gtk_widget_event(widget, e);
  gdk_event_free(e);
}

}  // namespace shell::gtk
