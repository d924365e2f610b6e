// The frameless window's shadow follows the screen's compositor: GTK draws
// its client-side shadow into transparent edges that only a compositor
// blends, so without one the edges show black (or, for a window made
// without one, GTK's solid frame shows a double line). There the window is
// plainly undecorated instead.

#include "view.hpp"

namespace shell::gtk {

namespace {

void on_composited_changed(GdkScreen*, gpointer data) {
  auto* w = static_cast<ToplevelWindow*>(data);
  if (!w->widget || w->frame.decorations || !w->frame.shadow) return;
  // The window's visual is chosen when it is realized.
  bool visible = gtk_widget_get_visible(w->widget);
  if (visible) w->hide_in_place();
  gtk_widget_unrealize(w->widget);
  w->apply_frame();
  if (visible) w->show_in_place();
}

}  // namespace

bool shadow_shows(GtkWidget* window) {
  return gdk_screen_is_composited(gtk_widget_get_screen(window));
}

void follow_compositing(ToplevelWindow& w) {
  w.signals.connect(gtk_widget_get_screen(w.widget), "composited-changed", G_CALLBACK(on_composited_changed),
                    &w);
}

}  // namespace shell::gtk
