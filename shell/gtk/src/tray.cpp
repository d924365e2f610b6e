// The notification-area icon: a StatusNotifierItem where the desktop runs a
// watcher for one, else a GtkStatusIcon in an XEmbed system tray.
//
// XEmbed is X11 only: on Wayland without a watcher the icon stays a menu
// model without a place on screen.

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "core.hpp"
#include "facilities.hpp"
#include "status_notifier.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is what an XEmbed tray speaks;
// gtk_menu_popup is the one way to place a menu at a given screen point.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace shell::gtk {

class TrayItem final : public TrayIcon,
                       public std::enable_shared_from_this<TrayItem>,
                       public UiThreadCalls<TrayItem> {
 public:
  TrayItem(std::weak_ptr<Core> core, TrayDesc desc)
      : UiThreadCalls(core), core_(std::move(core)), id_(desc.id), desc_(std::move(desc)) {}

  std::string id() const override { return id_; }

  Result<void> set_menu(std::shared_ptr<Menu> menu) override {
    return act([menu](TrayItem& t) {
      t.desc_.menu = menu;
      t.rebuild_menu();
    });
  }
  Result<void> set_visible(bool visible) override {
    return act([visible](TrayItem& t) {
      t.visible_ = visible;
      if (t.icon_) gtk_status_icon_set_visible(t.icon_.get(), visible);
      if (t.item_) t.item_->set_active(visible);
    });
  }
  Result<void> set_tooltip(const std::string& tooltip) override {
    return act([tooltip](TrayItem& t) {
      t.desc_.tooltip = tooltip;
      if (t.icon_) {
        gtk_status_icon_set_tooltip_text(t.icon_.get(), tooltip.c_str());
        gtk_status_icon_set_title(t.icon_.get(), tooltip.c_str());
      }
      if (t.item_) t.item_->set_title(tooltip);
    });
  }

  // Offers the status notifier item; the XEmbed icon stands in for it
  // whenever no watcher takes it.
  void build() {
    std::string item_id;
    if (auto core = core_.lock()) item_id = core->spec.context.short_name;
    if (item_id.empty()) item_id = id_;
    StatusNotifier::Hooks hooks;
    hooks.activated = [this](TrayIconEvent::Button button) { report_click(button); };
    hooks.context_menu = [this](int x, int y) { pop_up_menu_at(x, y); };
    hooks.chosen = [this](const std::string& id) { report_choice(id); };
    hooks.hosted = [this](bool hosted) { use_xembed(!hosted); };
    hooks.diagnostic = [this](const std::string& line) {
      if (auto core = core_.lock()) core->diagnostic(line);
    };
    item_ = std::make_unique<StatusNotifier>(StatusNotifier::Look{item_id, desc_.tooltip, desc_.icon.png},
                                             std::move(hooks));
    rebuild_menu();
    item_->start();
  }

  bool alive() const { return !released_; }
  static const char* gone_text() { return kTrayRemoved; }

  void release() {
    released_ = true;
    if (item_) {
      item_->stop();
      item_.reset();
    }
    drop_xembed();
    drop_menu();
    desc_.on_menu = nullptr;
    desc_.on_icon = nullptr;
  }

 private:
  // The XEmbed icon on X11, only while no watcher shows the item.
  void use_xembed(bool wanted) {
    if (!wanted) return drop_xembed();
#ifdef GDK_WINDOWING_X11
    if (released_ || icon_ || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
    icon_ = GRef<GtkStatusIcon>::adopt(gtk_status_icon_new());
    GtkStatusIcon* icon = icon_.get();
    if (auto pixbuf = pixbuf_from_png(desc_.icon.png)) gtk_status_icon_set_from_pixbuf(icon, pixbuf.get());
    gtk_status_icon_set_tooltip_text(icon, desc_.tooltip.c_str());
    gtk_status_icon_set_title(icon, desc_.tooltip.c_str());
    icon_signals_.connect(icon, "activate", G_CALLBACK(&TrayItem::on_activate), this);
    icon_signals_.connect(icon, "popup-menu", G_CALLBACK(&TrayItem::on_popup), this);
    gtk_status_icon_set_visible(icon, visible_);
#endif
  }

  void drop_xembed() {
    if (!icon_) return;
    gtk_status_icon_set_visible(icon_.get(), FALSE);
    icon_signals_.disconnect_all();
    icon_.reset();
  }

  void drop_menu() {
    if (!menu_) return;
    menu_signals_.disconnect_all();
    gtk_widget_destroy(menu_.get());
    menu_.reset();
  }

  void rebuild_menu() {
    if (released_) return;
    if (item_) item_->set_menu(desc_.menu ? desc_.menu->items() : std::vector<MenuItem>{});
    drop_menu();
    menu_ = GRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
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
        menu_signals_.connect(w, "activate", G_CALLBACK(&TrayItem::on_item), this);
      }
      gtk_widget_show(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), w);
    }
  }

  static void on_item(GtkMenuItem* item, gpointer data) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "veltro-id"));
    if (id) static_cast<TrayItem*>(data)->report_choice(id);
  }

  // Both forms of the icon reach the menu handler this one way.
  void report_choice(const std::string& chosen) {
    auto core = core_.lock();
    if (!core || !desc_.on_menu) return;
    // The menu is rebuilt by the handler; run it after the toolkit is done with this item.
    auto keep = shared_from_this();
    best_effort(core->post([keep, core, chosen] {
      App a = core->app();
      if (a.valid() && keep->desc_.on_menu) keep->desc_.on_menu(a, chosen);
    }));
  }

  void report_click(TrayIconEvent::Button button) {
    auto core = core_.lock();
    if (!core || !desc_.on_icon) return;
    App a = core->app();
    if (!a.valid()) return;
    desc_.on_icon(a, TrayIconEvent{TrayIconEvent::Kind::click, button, TrayIconEvent::ButtonState::up});
  }

  static void on_activate(GtkStatusIcon*, gpointer data) {
    static_cast<TrayItem*>(data)->report_click(TrayIconEvent::Button::left);
  }

  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* self = static_cast<TrayItem*>(data);
    if (!self->menu_) return;
    gtk_menu_popup(GTK_MENU(self->menu_.get()), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                   time);
  }

  // A host that leaves the menu to us asks for it at a point on the screen.
  // Wayland gives a window no say over where a popup without a parent goes.
  void pop_up_menu_at(int x, int y) {
#ifdef GDK_WINDOWING_X11
    if (!menu_ || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
    point_ = {x, y};
    gtk_menu_popup(GTK_MENU(menu_.get()), nullptr, nullptr, &TrayItem::position_at_point, this, 0,
                   gtk_get_current_event_time());
#else
    (void)x;
    (void)y;
#endif
  }

  static void position_at_point(GtkMenu*, gint* x, gint* y, gboolean* push_in, gpointer data) {
    auto* self = static_cast<TrayItem*>(data);
    *x = self->point_.first;
    *y = self->point_.second;
    *push_in = TRUE;
  }

  std::weak_ptr<Core> core_;
  std::string id_;
  TrayDesc desc_;
  bool visible_ = true;
  bool released_ = false;
  std::unique_ptr<StatusNotifier> item_;
  GRef<GtkStatusIcon> icon_;
  SignalConnections icon_signals_;
  GRef<GtkWidget> menu_;  // a reference of our own: the menu has no parent
  SignalConnections menu_signals_;
  std::pair<int, int> point_{0, 0};
};

Result<std::shared_ptr<TrayIcon>> create_gtk_tray(const std::shared_ptr<Core>& core, TrayDesc desc) {
  auto tray = std::make_shared<TrayItem>(core, std::move(desc));
  tray->build();
  core->trays.add(tray);
  return std::shared_ptr<TrayIcon>(tray);
}

void release_trays(Core& core) {
  for (auto& t : core.trays.take_all()) static_cast<TrayItem&>(*t).release();
}

}  // namespace shell::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
