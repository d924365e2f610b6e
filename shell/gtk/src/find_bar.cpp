// Find in page: Ctrl+F opens a small bar over the page's top right corner,
// below the page's own title bar so that the window stays movable and its
// buttons reachable. Enter finds the next match, Shift+Enter the previous,
// Escape closes it.

#include "view.hpp"

namespace shell::gtk {

namespace {

constexpr guint kFindOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
constexpr int kGap = 6;  // px between the page's bar and the find bar

struct FindBar {
  WebKitWebView* web_view = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* entry = nullptr;
  double strip_height = 0;  // the page's title bar, in page pixels
};

FindBar* find_bar_of(WebKitWebView* view) {
  return static_cast<FindBar*>(g_object_get_data(G_OBJECT(view), "veltro-find-bar"));
}

WebKitFindController* finder(FindBar& f) {
  return webkit_web_view_get_find_controller(f.web_view);
}

void close_bar(FindBar& f) {
  if (!gtk_widget_get_visible(f.bar)) return;
  gtk_widget_hide(f.bar);
  webkit_find_controller_search_finish(finder(f));
  gtk_widget_grab_focus(GTK_WIDGET(f.web_view));
}

void open_bar(FindBar& f) {
  double zoom = webkit_web_view_get_zoom_level(f.web_view);
  gtk_widget_set_margin_top(f.bar, static_cast<int>(f.strip_height * zoom + 0.5) + kGap);
  gtk_widget_show(f.bar);
  gtk_widget_grab_focus(f.entry);
  // A search that is still typed in is found again, from where it was.
  const char* text = gtk_entry_get_text(GTK_ENTRY(f.entry));
  if (text && *text) webkit_find_controller_search(finder(f), text, kFindOptions, G_MAXUINT);
}

void on_search_changed(GtkSearchEntry* entry, gpointer data) {
  auto* f = static_cast<FindBar*>(data);
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  gtk_style_context_remove_class(gtk_widget_get_style_context(f->entry), "error");
  if (!text || !*text) {
    webkit_find_controller_search_finish(finder(*f));
    return;
  }
  webkit_find_controller_search(finder(*f), text, kFindOptions, G_MAXUINT);
}

void next(FindBar& f) {
  webkit_find_controller_search_next(finder(f));
}
void previous(FindBar& f) {
  webkit_find_controller_search_previous(finder(f));
}

gboolean on_entry_key(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* f = static_cast<FindBar*>(data);
  if (e->keyval != GDK_KEY_Return && e->keyval != GDK_KEY_KP_Enter) return FALSE;
  if (e->state & GDK_SHIFT_MASK) {
    previous(*f);
  } else {
    next(*f);
  }
  return TRUE;
}

void on_failed(WebKitFindController*, gpointer data) {
  gtk_style_context_add_class(gtk_widget_get_style_context(static_cast<FindBar*>(data)->entry), "error");
}

GtkWidget* icon_button(const char* icon, const char* tooltip, void (*act)(FindBar&), FindBar* f) {
  GtkWidget* b = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_button_set_relief(GTK_BUTTON(b), GTK_RELIEF_NONE);
  gtk_widget_set_tooltip_text(b, tooltip);
  gtk_widget_set_can_focus(b, FALSE);
  g_object_set_data(G_OBJECT(b), "veltro-act", reinterpret_cast<gpointer>(act));
  g_signal_connect(
      b, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
        auto fn = reinterpret_cast<void (*)(FindBar&)>(g_object_get_data(G_OBJECT(button), "veltro-act"));
        fn(*static_cast<FindBar*>(data));
      }),
      f);
  return b;
}

}  // namespace

GtkWidget* with_find_bar(PageView& v) {
  auto* f = new FindBar;
  f->web_view = v.web_view;
  f->strip_height = v.drag.strip ? v.drag.strip->height : 0;
  g_object_set_data_full(G_OBJECT(v.web_view), "veltro-find-bar", f,
                         [](gpointer p) { delete static_cast<FindBar*>(p); });

  f->entry = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(f->entry), "Find in page");
  gtk_entry_set_width_chars(GTK_ENTRY(f->entry), 24);
  // The bar's widgets live with the web view: these need no disconnecting.
  g_signal_connect(f->entry, "search-changed", G_CALLBACK(on_search_changed), f);
  g_signal_connect(f->entry, "key-press-event", G_CALLBACK(on_entry_key), f);
  g_signal_connect_swapped(f->entry, "next-match", G_CALLBACK(+[](FindBar* b) { next(*b); }), f);
  g_signal_connect_swapped(f->entry, "previous-match", G_CALLBACK(+[](FindBar* b) { previous(*b); }), f);
  g_signal_connect_swapped(f->entry, "stop-search", G_CALLBACK(+[](FindBar* b) { close_bar(*b); }), f);
  v.signals.connect(finder(*f), "failed-to-find-text", G_CALLBACK(on_failed), f);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  gtk_container_set_border_width(GTK_CONTAINER(box), 4);
  gtk_box_pack_start(GTK_BOX(box), f->entry, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), icon_button("go-up-symbolic", "Previous match", previous, f), FALSE, FALSE,
                     0);
  gtk_box_pack_start(GTK_BOX(box), icon_button("go-down-symbolic", "Next match", next, f), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), icon_button("window-close-symbolic", "Close", close_bar, f), FALSE, FALSE,
                     0);
  gtk_widget_show_all(box);

  // A frame in the theme's background, so that it reads as the program's,
  // not as part of the page.
  f->bar = gtk_frame_new(nullptr);
  gtk_style_context_add_class(gtk_widget_get_style_context(f->bar), "app-notification");
  gtk_container_add(GTK_CONTAINER(f->bar), box);
  gtk_widget_set_halign(f->bar, GTK_ALIGN_END);
  gtk_widget_set_valign(f->bar, GTK_ALIGN_START);
  gtk_widget_set_margin_end(f->bar, 12);
  gtk_widget_set_no_show_all(f->bar, TRUE);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(v.web_view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), f->bar);
  gtk_widget_show(overlay);
  return overlay;
}

bool find_key(PageView& v, guint keyval, GdkModifierType mods) {
  auto* f = v.web_view ? find_bar_of(v.web_view) : nullptr;
  if (!f) return false;
  if (mods == GDK_CONTROL_MASK && keyval == GDK_KEY_f) {
    open_bar(*f);
    return true;
  }
  if (mods == 0 && keyval == GDK_KEY_Escape && gtk_widget_get_visible(f->bar)) {
    close_bar(*f);
    return true;
  }
  return false;
}

}  // namespace shell::gtk
