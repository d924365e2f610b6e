// The window's keys of its own, seen before the page sees them.

#include "view.hpp"

namespace shell::gtk {

namespace {

gboolean on_key_press(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* w = static_cast<ToplevelWindow*>(data);
  if (!w->view || !w->view->web_view) return FALSE;
  auto mods = static_cast<GdkModifierType>(e->state & gtk_accelerator_get_default_mod_mask());
  guint keyval = gdk_keyval_to_lower(e->keyval);
  auto& v = *w->view;
  return zoom_key(v, keyval, mods) || find_key(v, keyval, mods) || print_key(v, keyval, mods) ? TRUE : FALSE;
}

}  // namespace

void connect_shortcuts(ToplevelWindow& w) {
  w.signals.connect(w.widget, "key-press-event", G_CALLBACK(on_key_press), &w);
}

}  // namespace shell::gtk
