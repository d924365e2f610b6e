// The StatusNotifierItem and its dbusmenu.

#include "status_notifier.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "facilities.hpp"
#include "glib_handles.hpp"

namespace shell::gtk {

namespace {

// Offers a tray icon with a menu on the session bus and tells the program whether a desktop hosts
// it. start() gets the bus asynchronously; on_bus() then exports the object, publishes the menu
// and asks for a bus name. Registration with the watcher needs both the name and a present
// watcher, and whichever comes second triggers it. Replies share one cancellable, which stop()
// cancels so that a late reply leaves the object alone. The setters store the new value first and
// then announce it, as hosts read the properties and the menu back on their own.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierItem";

// Hosts pick the size nearest to their panel's; a few common ones spare
// them scaling a large image down on every repaint.
constexpr int kIconSizes[] = {16, 22, 32, 48, 64};

// GDBus describes the object to callers from this text, so on_get_property() must answer each name
// with the type declared here. interface_info() takes the first interface in it.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interface_info() {
  static GDBusInterfaceInfo* info = [] {
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The node owns the interface and is freed when the lambda ends; the extra reference keeps the
    // interface alive for the rest of the process.
    return g_dbus_interface_info_ref(node->interfaces[0]);
  }();
  return info;
}

// ARGB32 in network byte order, as the protocol has it; GdkPixbuf is RGB(A).
void append_pixmap(GVariantBuilder* out, GdkPixbuf* image) {
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  const int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const bool alpha = gdk_pixbuf_get_has_alpha(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  // Widened to gsize before multiplying, so that the product is not computed in int. With four
  // bytes a pixel, 16 x 16 takes 1024 bytes.
  const gsize size = gsize(width) * gsize(height) * 4;
  auto* data = static_cast<guchar*>(g_malloc(size));
  guchar* o = data;
  for (int y = 0; y < height; ++y) {
    // Rows are found by the stride, since a pixbuf may pad them: a row can be longer than width *
    // channels.
    const guchar* p = pixels + gsize(y) * gsize(stride);
    // The source pointer advances by `channels`, three or four bytes, while the output always gets
    // four; an image without alpha is written as fully opaque.
    for (int x = 0; x < width; ++x, p += channels) {
      *o++ = alpha ? p[3] : 0xff;
      *o++ = p[0];
      *o++ = p[1];
      *o++ = p[2];
    }
  }
  // The variant takes over `data` and releases it with g_free, so it must not be freed here.
  g_variant_builder_add(out, "(ii@ay)", width, height,
                        g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, data, size, TRUE, g_free, data));
}

// Returns a full reference that the caller has to release. An image that cannot be decoded gives
// an empty array of the right type, not null.
GVariant* icon_pixmaps(const std::string& png) {
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(iiay)"));
  if (auto image = pixbuf_from_png(png)) {
    const int width = gdk_pixbuf_get_width(image.get()), height = gdk_pixbuf_get_height(image.get());
    for (int size : kIconSizes) {
      // Fitted into size x size, keeping the shape.
      const int w = width >= height ? size : std::max(1, size * width / height);
      // The longer side gets the full size and the other is scaled in whole numbers: 200 x 100 at
      // size 16 becomes 16 x 8. For 100 x 1 the division gives 0, and std::max lifts it to 1,
      // because GdkPixbuf cannot scale to an empty image.
      const int h = height >= width ? size : std::max(1, size * height / width);
      auto scaled = GRef<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(image.get(), w, h, GDK_INTERP_BILINEAR));
      if (scaled) append_pixmap(&out, scaled.get());
    }
  }
  return g_variant_ref_sink(g_variant_builder_end(&out));
}

// In dbusmenu labels an underscore marks the access key; ours are plain text.
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    // "my_file" becomes "my__file", which a host shows with a single underscore.
    if (c == '_') out += '_';
  }
  return out;
}

std::string next_bus_name() {
  static std::atomic<int> count{0};
  // The process id separates programs and the counter separates items within one: the first item
  // of process 4242 ends in "-4242-1".
  return std::string(kInterface) + "-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

// A call cancelled because the item is going away: nothing more is to be done.
bool cancelled(const OwnedError& error) {
  return error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

StatusNotifier::StatusNotifier(Look look, Hooks hooks)
    : look_(std::move(look)), hooks_(std::move(hooks)), bus_name_(next_bus_name()) {
  // Scaled and converted once here; later property reads hand out references to this same variant.
  pixmaps_.reset(icon_pixmaps(look_.icon_png));
}

StatusNotifier::~StatusNotifier() {
  stop();
}

void StatusNotifier::start() {
  // Both kinds of reply handler, the one below and those from call_reply(), check for cancellation
  // before they use `this`.
  cancellable_ = GRef<GCancellable>::adopt(g_cancellable_new());
  auto reply = on_reply([this](GObject*, GAsyncResult* result) {
    OwnedError error;
    auto bus = GRef<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
    // A cancelled call's item is gone: nothing of it may be touched.
    if (!cancelled(error)) on_bus(std::move(bus));
  });
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_.get(), reply.callback, reply.data);
}

// Wraps a member function as the callback of a D-Bus call. The lambda finishes the call and passes
// on the reply, null on failure, together with the error. The reply belongs to the lambda, so a
// handler must not keep the pointer. After a cancellation the member is not called, since `this`
// may be destroyed by then.
AsyncReply StatusNotifier::call_reply(void (StatusNotifier::*handle)(GVariant*, const OwnedError&)) {
  return on_reply([this, handle](GObject* source, GAsyncResult* result) {
    OwnedError error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (!cancelled(error)) (this->*handle)(reply.get(), error);
  });
}

void StatusNotifier::on_bus(GRef<GDBusConnection> bus) {
  OwnedError error;
  if (!bus) {
    // No session bus: no desktop could show the item.
    set_hosted(false);
    return;
  }
  bus_ = std::move(bus);
  // There is no property setter, matching the introspection data, where every property is
  // read-only.
  static const GDBusInterfaceVTable vtable = {
      &StatusNotifier::on_method, &StatusNotifier::on_get_property, nullptr, {}};
  GDBusConnection* connection = bus_.get();
  // `this` is registered as a bare pointer, so stop() has to unregister the object before the
  // instance ends.
  object_id_ = g_dbus_connection_register_object(connection, kPath, interface_info(), &vtable, this, nullptr,
                                                 error.out());
  if (!object_id_) {
    hooks_.diagnostic("[shell] tray: cannot offer the status notifier item: " + error.message());
    set_hosted(false);
    return;
  }
  // Made only now: without a session bus it would complain on its own.
  menu_server_ = GRef<DbusmenuServer>::adopt(dbusmenu_server_new(kMenuPath));
  publish_menu();
  // The name first: a watcher is told this name and looks the item up by it.
  auto named = call_reply(&StatusNotifier::on_name_request);
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
                         named.callback, named.data);
  // GDBus calls one of the two handlers soon after the watch begins, even if nothing changes. A
  // desktop without a watcher therefore reaches on_watcher_vanished() and is reported as not
  // hosting.
  watch_id_ = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &StatusNotifier::on_watcher_appeared,
                                             &StatusNotifier::on_watcher_vanished, this, nullptr);
}

void StatusNotifier::on_name_request(GVariant* reply, const OwnedError& error) {
  // Zero is no reply code of RequestName, so a failed call and a name held by someone else end in
  // the same branch.
  guint32 answer = 0;
  if (reply) g_variant_get(reply, "(u)", &answer);
  if (answer != 1 /* primary owner */) {
    hooks_.diagnostic("[shell] tray: cannot own the bus name " + bus_name_ + ": " +
                      (error ? error.message() : "taken"));
    set_hosted(false);
    return;
  }
  name_owned_ = true;
  // If the watcher appeared before the name was granted, on_watcher_appeared() left the
  // registration to this line.
  if (watcher_present_) register_with_watcher();
}

void StatusNotifier::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* self = static_cast<StatusNotifier*>(data);
  self->watcher_present_ = true;
  // Without the name yet, on_name_request() registers later. A watcher that restarts comes through
  // here again, and the item is registered with the new one.
  if (self->name_owned_) self->register_with_watcher();
}

void StatusNotifier::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<StatusNotifier*>(data);
  self->watcher_present_ = false;
  self->set_hosted(false);
}

void StatusNotifier::register_with_watcher() {
  auto registered = call_reply(&StatusNotifier::on_registered);
  g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         cancellable_.get(), registered.callback, registered.data);
}

void StatusNotifier::on_registered(GVariant* reply, const OwnedError& error) {
  if (!reply) {
    // A watcher that went away meanwhile is not worth a line.
    if (watcher_present_) {
      // `reply` is null here, so `error` carries the reason.
      hooks_.diagnostic("[shell] tray: the status notifier watcher refused the icon: " + error.message());
    }
    set_hosted(false);
    return;
  }
  // A success reply can arrive after the watcher has vanished, so the flag decides and not the
  // reply alone.
  set_hosted(watcher_present_);
}

void StatusNotifier::set_hosted(bool hosted) {
  // told_ lets the first report through whatever hosted_ holds; after that only changes reach the
  // hook. Both fields are set before the hook runs, so a hook that leads back here with the same
  // value returns at once.
  if (told_ && hosted == hosted_) return;
  told_ = true;
  hosted_ = hosted;
  if (hooks_.hosted) hooks_.hosted(hosted);
}

void StatusNotifier::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                               gpointer data) {
  auto* self = static_cast<StatusNotifier*>(data);
  // Answered first: the caller is a panel, which must not wait for us.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::strcmp(method, "Activate") == 0) {
    if (self->hooks_.activated) self->hooks_.activated(TrayIconEvent::Button::left);
  } else if (std::strcmp(method, "SecondaryActivate") == 0) {
    if (self->hooks_.activated) self->hooks_.activated(TrayIconEvent::Button::middle);
  } else if (std::strcmp(method, "ContextMenu") == 0) {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    if (self->hooks_.context_menu) self->hooks_.context_menu(x, y);
  }
  // Scroll: nothing to scroll through.
}

// The title is the only text in the tooltip, which is why set_title() announces NewToolTip along
// with NewTitle.
GVariant* StatusNotifier::tooltip() const {
  return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                       look_.title.c_str(), "");
}

GVariant* StatusNotifier::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                          const gchar* name, GError**, gpointer data) {
  auto* self = static_cast<StatusNotifier*>(data);
  const std::string_view p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(self->look_.id.c_str());
  if (p == "Title") return g_variant_new_string(self->look_.title.c_str());
  if (p == "Status") return g_variant_new_string(self->active_ ? "Active" : "Passive");
  if (p == "WindowId") return g_variant_new_int32(0);
  // GDBus takes over the reference it is given. Without the extra one, the first read would use up
  // the reference that pixmaps_ holds.
  if (p == "IconPixmap") return g_variant_ref(self->pixmaps_.get());
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
    // With no child to infer it from, an empty array needs its element type spelled out.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }
  if (p == "ToolTip") return self->tooltip();
  // False tells the host that a primary click is an activation and not a request to open the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  // IconName, IconThemePath and the overlay and attention names: none.
  return g_variant_new_string("");
}

void StatusNotifier::emit(const char* signal, GVariant* args) {
  if (!bus_ || !object_id_) {
    // Callers pass a floating variant, which the signal call below would consume. On this path it
    // has to be sunk and released here, or it would leak.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  // A null destination broadcasts the signal to every host that listens.
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kPath, kInterface, signal, args, nullptr);
}

void StatusNotifier::set_active(bool active) {
  if (active == active_) return;
  active_ = active;
  emit("NewStatus", g_variant_new("(s)", active ? "Active" : "Passive"));
}

void StatusNotifier::set_title(const std::string& title) {
  if (title == look_.title) return;
  // Stored before the signals go out: they carry no text, so a host reads Title and ToolTip back
  // to learn the new one.
  look_.title = title;
  emit("NewTitle");
  emit("NewToolTip");
}

void StatusNotifier::set_menu(const std::vector<MenuItem>& items) {
  menu_ = items;
  publish_menu();
}

void StatusNotifier::publish_menu() {
  // Before on_bus() has made the server the items simply wait in menu_, and on_bus() publishes
  // them later.
  if (!menu_server_) return;
  drop_menu_items();
  // In dbusmenu the root has id 0, so next_menu_id_ must start above it.
  auto root = GRef<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new_with_id(0));
  std::map<std::string, int> seen;
  for (const auto& item : menu_) {
    // The same entry keeps its id: the n-th separator, the n-th item with this id.
    std::string key = (item.kind == MenuItem::Kind::separator ? "-" : "+") + item.id;
    // Two items with the id "open" get the keys "+open#0" and "+open#1"; the prefix keeps a
    // separator from sharing a key with an item of the same id.
    key += "#" + std::to_string(seen[key]++);
    // try_emplace leaves a known key's number alone. The map is not cleared between publishes, so
    // an entry that is removed and later returns gets its old number back, and a number is not
    // passed on to another entry.
    auto [it, fresh] = menu_ids_.try_emplace(key, next_menu_id_);
    if (fresh) ++next_menu_id_;
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new_with_id(it->second);
    if (item.kind == MenuItem::Kind::separator) {
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(item.text).c_str());
      dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      if (item.kind == MenuItem::Kind::check) {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                       DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(
            entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
            item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      }
      // A host may send a click for a greyed entry all the same.
      if (item.enabled) {
        // The entry owns its copy of the id, so on_item_activated() does not depend on menu_,
        // which set_menu() may have replaced.
        g_object_set_data_full(G_OBJECT(entry), "veltro-id", g_strdup(item.id.c_str()), g_free);
        menu_signals_.connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                              G_CALLBACK(&StatusNotifier::on_item_activated), this);
      }
    }
    dbusmenu_menuitem_child_append(root.get(), entry);
    // The root took its own reference when the child was appended; the one from creation is handed
    // to menu_items_, which keeps the entry for drop_menu_items().
    menu_items_.push_back(GRef<DbusmenuMenuitem>::adopt(entry));
  }
  // A new root tells hosts to read the whole layout again.
  dbusmenu_server_set_root(menu_server_.get(), root.get());
}

void StatusNotifier::on_item_activated(DbusmenuMenuitem* entry, guint, gpointer data) {
  auto* self = static_cast<StatusNotifier*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "veltro-id"));
  if (id && self->hooks_.chosen) self->hooks_.chosen(id);
}

void StatusNotifier::drop_menu_items() {
  // Disconnect before releasing: the server's current root still refers to the old entries, so
  // they can outlive the list, and a late click on one would otherwise call back into this object.
  menu_signals_.disconnect_all();
  menu_items_.clear();
}

// Can run more than once: each handle is tested and then cleared, so the destructor finds nothing
// left to undo after an explicit stop.
void StatusNotifier::stop() {
  if (cancellable_) {
    // Cancelled calls still report back later from the main loop, so nothing waits for them here.
    g_cancellable_cancel(cancellable_.get());
    cancellable_.reset();
  }
  if (watch_id_) {
    g_bus_unwatch_name(watch_id_);
    watch_id_ = 0;
  }
  drop_menu_items();
  menu_server_.reset();
  if (bus_) {
    // Done while bus_ is still held, because the id has a meaning only on that connection.
    if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    object_id_ = 0;
    if (name_owned_) {
      // Not waited for; the bus drops the name with the process anyway.
      g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", bus_name_.c_str()),
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      name_owned_ = false;
    }
    bus_.reset();
  }
  // Releases whatever the hooks captured, so the program's callbacks are not kept alive by a
  // stopped item.
  hooks_ = {};
}

}  // namespace shell::gtk
