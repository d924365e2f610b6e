// The desktop facilities on Linux: default handler, notifications, message
// boxes, user folders and the autostart entry.

#include <libnotify/notify.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "internal.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

Result<void> open_with_default_handler(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed) return Error{"not a URL: " + url};
  const std::string& scheme = parsed->scheme();
  // Only what a browser or a mail program opens; never a local file or an
  // arbitrary program's scheme on a page's say-so.
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return Error{"refusing to open a " + scheme + ": address"};
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return Error{take_error(error)};
  return success();
}

namespace {
std::mutex g_notify_mu;
}

// libnotify waits for the notification service; that happens on a thread of
// its own so that the UI thread never does. Without a service the
// notification is silently lost, as a desktop without one expects.
Result<void> send_notification(Core& core, const std::string& title, const std::string& body) {
  std::string app_name = core.spec.context.product_name;
  std::string entry = core.spec.context.short_name;
  std::string icon_png;
  if (core.spec.context.default_window_icon) icon_png = core.spec.context.default_window_icon->png;
  try {
    std::thread([app_name, entry, icon_png, title, body] {
      std::lock_guard lock(g_notify_mu);
      if (!notify_is_initted() && !notify_init(app_name.c_str())) return;
      NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      notify_notification_set_app_name(n, app_name.c_str());
      if (!entry.empty()) notify_notification_set_hint_string(n, "desktop-entry", entry.c_str());
      if (GdkPixbuf* pixbuf = pixbuf_from_png(icon_png)) {
        notify_notification_set_image_from_pixbuf(n, pixbuf);
        g_object_unref(pixbuf);
      }
      GError* error = nullptr;
      notify_notification_show(n, &error);
      g_clear_error(&error);
      g_object_unref(n);
    }).detach();
  } catch (const std::system_error& e) {
    return Error{e.what()};
  }
  return success();
}

void show_message_box(const std::string& title, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

Result<fs::path> user_data_dir() {
  const char* dir = g_get_user_data_dir();
  if (!dir || !*dir) return Error{"no user data folder"};
  return fs::path(dir);
}

Result<fs::path> user_downloads_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && *dir) return fs::path(dir);
  const char* home = g_get_home_dir();
  if (!home || !*home) return Error{"no home folder"};
  return fs::path(home) / "Downloads";
}

// ---------------------------------------------------------------- autostart

namespace {

fs::path autostart_file(const AppContext& context) {
  std::string name = context.short_name.empty() ? context.identifier : context.short_name;
  return fs::path(g_get_user_config_dir()) / "autostart" / (name + ".desktop");
}

// Desktop Entry quoting: reserved characters inside double quotes, then the
// string escapes of the file format.
std::string exec_arg(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (!(g_ascii_isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+' || c == ',' ||
          c == ':' || c == '=' || c == '@')) {
      plain = false;
    }
  }
  if (plain) return arg;
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

}  // namespace

Result<void> autostart_write(const AppContext& context, const std::vector<std::string>& args) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"program path: " + ec.message()};
  auto file = autostart_file(context);
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Error{"autostart folder: " + ec.message()};
  std::string exec = exec_arg(exe.string());
  for (const auto& a : args) exec += " " + exec_arg(a);
  std::string name = context.product_name.empty() ? context.short_name : context.product_name;
  std::string icon = context.short_name.empty() ? context.identifier : context.short_name;
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += name;
  text += "\nExec=";
  text += exec;
  text += "\nIcon=";
  text += icon;
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return Error{"write " + tmp.string() + " failed"};
  }
  fs::rename(tmp, file, ec);
  if (ec) return Error{"rename: " + ec.message()};
  return success();
}

Result<void> autostart_remove(const AppContext& context) {
  std::error_code ec;
  fs::remove(autostart_file(context), ec);
  if (ec) return Error{ec.message()};
  return success();
}

Result<bool> autostart_present(const AppContext& context) {
  auto file = autostart_file(context);
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

}  // namespace shell::gtk
