// A file shown in its folder: through the desktop's file manager interface
// (org.freedesktop.FileManager1, which Nautilus, Dolphin, Nemo, Caja and
// Thunar offer), else by opening the folder with its default handler.

#include <gio/gio.h>

#include "facilities.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

// The program's own download folder: not an address of the page's, which
// the opener would refuse for its scheme.
void open_folder(const fs::path& file) {
  auto folder = file_uri(file.parent_path());
  if (!folder.empty()) g_app_info_launch_default_for_uri(folder.c_str(), nullptr, nullptr);
}

}  // namespace

void show_file_in_folder(const fs::path& file) {
  auto uri = file_uri(file);
  if (uri.empty()) return;
  OwnedError error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!bus) {
    open_folder(file);
    return;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* path = static_cast<fs::path*>(data);
        OwnedError failed;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, failed.out());
        if (reply) {
          g_variant_unref(reply);
        } else {
          open_folder(*path);  // no file manager on the bus
        }
        delete path;
      },
      new fs::path(file));
  g_object_unref(bus);
}

}  // namespace shell::gtk
