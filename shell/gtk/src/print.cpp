// Ctrl+P prints the page through the desktop's print dialog, as the page's
// own window.print() does by the engine's default.

#include "view.hpp"

namespace shell::gtk {

bool print_key(PageView& v, guint keyval, GdkModifierType mods) {
  if (mods != GDK_CONTROL_MASK || keyval != GDK_KEY_p || !v.web_view) return false;
  // The dialog runs a loop of its own: not inside the key's handler.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto self = static_cast<std::weak_ptr<PageView>*>(data)->lock();
        auto win = self ? self->window.lock() : nullptr;
        if (!self || !self->web_view || !win || !win->widget) return G_SOURCE_REMOVE;
        auto op = GRef<WebKitPrintOperation>::adopt(webkit_print_operation_new(self->web_view));
        webkit_print_operation_run_dialog(op.get(), GTK_WINDOW(win->widget));
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<PageView>(v.weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<PageView>*>(data); });
  return true;
}

}  // namespace shell::gtk
