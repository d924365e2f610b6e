#pragma once

// The tray icon as a StatusNotifierItem on the session bus, with its menu
// over the dbusmenu protocol: what desktops without an XEmbed tray show,
// Wayland ones included. UI thread only.

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "glib_handles.hpp"
#include "shell/tray.hpp"

namespace shell::gtk {

class StatusNotifier {
 public:
  struct Hooks {
    std::function<void(TrayIconEvent::Button)> activated;  // Activate: left, SecondaryActivate: middle
    std::function<void(int x, int y)> context_menu;
    std::function<void(const std::string& id)> chosen;  // an enabled menu item was clicked
    // True once a watcher has taken the item, false while none shows it.
    std::function<void(bool)> hosted;
    std::function<void(const std::string&)> diagnostic;
  };

  struct Look {
    std::string id;  // stable across runs: desktops keep their settings for an item by it
    std::string title;
    std::string icon_png;
  };

  StatusNotifier(Look look, Hooks hooks);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Connects to the session bus and looks for a watcher; `hosted` tells the
  // outcome, now and whenever a watcher comes or goes.
  void start();
  void set_menu(const std::vector<MenuItem>& items);
  void set_active(bool active);
  void set_title(const std::string& title);
  // Leaves the bus without waiting for it: the exit is never held up here.
  void stop();

  static constexpr const char* kPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";

 private:
  // The reply of a D-Bus call of ours, to `handle` unless it was cancelled.
  AsyncReply call_reply(void (StatusNotifier::*handle)(GVariant*, const OwnedError&));
  void on_bus(GRef<GDBusConnection> bus);
  void on_name_request(GVariant* reply, const OwnedError& error);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer);
  void on_registered(GVariant* reply, const OwnedError& error);
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation*, gpointer);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GError**, gpointer);
  static void on_item_activated(DbusmenuMenuitem*, guint, gpointer);

  void register_with_watcher();
  void publish_menu();
  void set_hosted(bool hosted);
  void emit(const char* signal, GVariant* args = nullptr);
  void drop_menu_items();
  GVariant* tooltip() const;

  Look look_;
  Hooks hooks_;
  std::string bus_name_;  // org.kde.StatusNotifierItem-<pid>-<n>
  GRef<GCancellable> cancellable_;
  GRef<GDBusConnection> bus_;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool hosted_ = false;
  bool told_ = false;  // `hosted` has been called at least once
  bool active_ = true;
  GVariantPtr pixmaps_;

  std::vector<MenuItem> menu_;
  GRef<DbusmenuServer> menu_server_;
  std::vector<GRef<DbusmenuMenuitem>> menu_items_;
  SignalConnections menu_signals_;  // ours on the enabled items
  // One dbusmenu id per item across rebuilds, so that a host's open menu
  // still points at the same entries.
  std::map<std::string, int> menu_ids_;
  int next_menu_id_ = 1;
};

}  // namespace shell::gtk
