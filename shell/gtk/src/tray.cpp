// The notification-area icon: a GtkStatusIcon (XEmbed system tray).
//
// X11 only: XEmbed does not exist on Wayland, where the icon stays a menu
// model without a place on screen.

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "internal.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is what an XEmbed tray speaks.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace shell::gtk {

class GtkTray final : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
 public:
  GtkTray(std::weak_ptr<Core> core, TrayDesc desc)
      : core_(std::move(core)), id_(desc.id), desc_(std::move(desc)) {}

  std::string id() const override { return id_; }

  Result<void> set_menu(std::shared_ptr<Menu> menu) override {
    return act([menu](GtkTray& t) {
      t.desc_.menu = menu;
      t.rebuild_menu();
    });
  }
  Result<void> set_visible(bool visible) override {
    return act([visible](GtkTray& t) {
      if (t.icon_) gtk_status_icon_set_visible(t.icon_, visible);
    });
  }
  Result<void> set_tooltip(const std::string& tooltip) override {
    return act([tooltip](GtkTray& t) {
      t.desc_.tooltip = tooltip;
      if (t.icon_) gtk_status_icon_set_tooltip_text(t.icon_, tooltip.c_str());
    });
  }

  void build() {
#ifdef GDK_WINDOWING_X11
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
#else
    return;
#endif
    icon_ = gtk_status_icon_new();
    if (GdkPixbuf* pixbuf = pixbuf_from_png(desc_.icon.png)) {
      gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_status_icon_set_tooltip_text(icon_, desc_.tooltip.c_str());
    gtk_status_icon_set_title(icon_, desc_.tooltip.c_str());
    g_signal_connect(icon_, "activate", G_CALLBACK(&GtkTray::on_activate), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&GtkTray::on_popup), this);
    rebuild_menu();
    gtk_status_icon_set_visible(icon_, TRUE);
  }

  void release() {
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
      menu_ = nullptr;
    }
    if (icon_) {
      gtk_status_icon_set_visible(icon_, FALSE);
      g_signal_handlers_disconnect_by_data(icon_, this);
      g_object_unref(icon_);
      icon_ = nullptr;
    }
    desc_.on_menu = nullptr;
    desc_.on_icon = nullptr;
  }

 private:
  template <class F>
  Result<void> act(F f) {
    auto core = core_.lock();
    if (!core) return Error{"the app is gone"};
    if (core->on_ui()) {
      f(*this);
      return success();
    }
    auto self = shared_from_this();
    return core->post([self, f] { f(*self); });
  }

  void rebuild_menu() {
    if (!icon_) return;
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    if (!desc_.menu) return;
    for (const auto& item : desc_.menu->items()) {
      GtkWidget* w = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::separator:
          w = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::check:
          w = gtk_check_menu_item_new_with_label(item.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
          break;
        case MenuItem::Kind::item:
          w = gtk_menu_item_new_with_label(item.text.c_str());
          break;
      }
      gtk_widget_set_sensitive(w, item.enabled);
      if (item.kind != MenuItem::Kind::separator) {
        // The label text may repeat; the id is what the handler gets.
        g_object_set_data_full(G_OBJECT(w), "veltro-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(&GtkTray::on_item), this);
      }
      gtk_widget_show(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
  }

  static void on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "veltro-id"));
    auto core = self->core_.lock();
    if (!core || !id || !self->desc_.on_menu) return;
    // The menu is rebuilt by the handler; run it after GTK is done with this item.
    auto keep = self->shared_from_this();
    std::string chosen = id;
    (void)core->post([keep, core, chosen] {
      App a = core->app();
      if (a.valid() && keep->desc_.on_menu) keep->desc_.on_menu(a, chosen);
    });
  }

  static void on_activate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    auto core = self->core_.lock();
    if (!core || !self->desc_.on_icon) return;
    App a = core->app();
    if (!a.valid()) return;
    self->desc_.on_icon(a, TrayIconEvent{TrayIconEvent::Kind::click, TrayIconEvent::Button::left,
                                         TrayIconEvent::ButtonState::up});
  }

  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    if (!self->menu_) return;
    gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                   time);
  }

  std::weak_ptr<Core> core_;
  std::string id_;
  TrayDesc desc_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

Result<std::shared_ptr<TrayIcon>> create_gtk_tray(const std::shared_ptr<Core>& core, TrayDesc desc) {
  std::lock_guard lock(core->windows_mu);
  for (const auto& t : core->trays) {
    if (t->id() == desc.id) return Error{"a tray icon with the id `" + desc.id + "` already exists"};
  }
  auto tray = std::make_shared<GtkTray>(core, std::move(desc));
  tray->build();
  core->trays.push_back(tray);
  return std::shared_ptr<TrayIcon>(tray);
}

std::shared_ptr<TrayIcon> find_tray(Core& core, const std::string& id) {
  std::lock_guard lock(core.windows_mu);
  for (const auto& t : core.trays) {
    if (t->id() == id) return t;
  }
  return nullptr;
}

void release_trays(Core& core) {
  std::vector<std::shared_ptr<GtkTray>> trays;
  {
    std::lock_guard lock(core.windows_mu);
    trays.swap(core.trays);
  }
  for (auto& t : trays) t->release();
}

}  // namespace shell::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
