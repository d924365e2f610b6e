// The desktop facilities on Linux: default handler, notifications, message
// boxes, user folders and the autostart entry.

#include <libnotify/notify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "core.hpp"
#include "facilities.hpp"
#include "glib_handles.hpp"
#include "shell/opener.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

// Carries out desktop requests with GLib, GTK and libnotify, and with plain files where the
// desktop reads files: the autostart entry and dpkg's package lists. Most functions stand alone
// and return failures as a Result with a readable text. Notifications run on a detached thread
// under one mutex, while install_package blocks its caller until the installer ends. The autostart
// functions agree on one file through autostart_file, and install_package compares the path cached
// by program_file with the package's list before it starts anything.
GRef<GdkPixbuf> pixbuf_from_png(const std::string& png) {
  if (png.empty()) return {};
  auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return {};
  if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return GRef<GdkPixbuf>::retain(gdk_pixbuf_loader_get_pixbuf(loader.get()));
  }
  gdk_pixbuf_loader_close(loader.get(), nullptr);
  return {};
}

Result<void> open_with_default_handler(const std::string& url) {
  if (auto allowed = check_openable(url); !allowed) return allowed;
  OwnedError error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) return Error{error.message()};
  return success();
}

namespace {
std::mutex g_notify_mu;

// Whether the notification service offers a capability.
bool server_has(const char* capability) {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), capability) == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

// A service that reads markup in bodies shows a file name such as
// "R&D <b>x</b>.pdf" as written only escaped.
std::string body_for_server(const std::string& body) {
  if (!server_has("body-markup")) return body;
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  std::string text = escaped;
  g_free(escaped);
  return text;
}
}  // namespace

// libnotify waits for the notification service; that happens on a thread of
// its own so that the UI thread never does. Without a service the
// notification is silently lost, as a desktop without one expects.
Result<void> send_notification(Core& core, const std::string& title, const std::string& body,
                               std::optional<fs::path> file) {
  std::string app_name = core.spec.context.product_name;
  // The installed menu entry is named by the application id.
  std::string entry = core.spec.context.identifier;
  std::string icon_png;
  if (core.spec.context.default_window_icon) icon_png = core.spec.context.default_window_icon->png;
  try {
    std::thread([app_name, entry, icon_png, title, body, file] {
      std::lock_guard lock(g_notify_mu);
      if (!notify_is_initted() && !notify_init(app_name.c_str())) return;
      auto n = GRef<NotifyNotification>::adopt(
          notify_notification_new(title.c_str(), body_for_server(body).c_str(), nullptr));
      notify_notification_set_app_name(n.get(), app_name.c_str());
      if (!entry.empty()) notify_notification_set_hint_string(n.get(), "desktop-entry", entry.c_str());
      if (auto pixbuf = pixbuf_from_png(icon_png))
        notify_notification_set_image_from_pixbuf(n.get(), pixbuf.get());
      const bool clickable = file && server_has("actions");
      if (clickable) {
        // The click arrives on the UI thread's loop, where libnotify's bus
        // proxy delivers; the notification lives until it is closed.
        notify_notification_add_action(
            n.get(), "default", "Show in folder",
            [](NotifyNotification*, char*, gpointer data) {
              show_file_in_folder(*static_cast<fs::path*>(data));
            },
            new fs::path(*file), [](gpointer data) { delete static_cast<fs::path*>(data); });
        g_signal_connect(n.get(), "closed",
                         G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }),
                         nullptr);
      }
      OwnedError error;  // without a notification service the notification is lost
      if (notify_notification_show(n.get(), error.out()) && clickable) g_object_ref(n.get());
    }).detach();
  } catch (const std::system_error& e) {
    return Error{e.what()};
  }
  return success();
}

void show_message_box(const std::string& title, const std::string& text) {
  // The text goes through "%s" so that percent signs in it are not read as a format. The box is
  // shown without waiting: the function returns at once and the dialog destroys itself on its
  // response.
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
  const char* home = g_get_home_dir();
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // xdg-user-dirs turns a folder off by setting it to the home folder; a
  // page must not drop files (a dot-file, say) there.
  std::error_code ec;
  // fs::equivalent compares the folders themselves, not their spelling, so a link to the home
  // folder is caught too. When the configured folder does not exist it yields false, and that
  // folder is still returned.
  if (dir && *dir && !(home && *home && fs::equivalent(dir, home, ec))) return fs::path(dir);
  if (!home || !*home) return Error{"no home folder"};
  return fs::path(home) / "Downloads";
}

// ---------------------------------------------------------------- autostart

namespace {

fs::path autostart_file(const AppContext& context) {
  // Write, remove and presence check all get the name here; changing the rule would leave entries
  // written under the old name behind, unseen by the other two.
  std::string name = context.short_name.empty() ? context.identifier : context.short_name;
  return fs::path(g_get_user_config_dir()) / "autostart" / (name + ".desktop");
}

// Desktop Entry quoting: reserved characters inside double quotes, then the
// string escapes of the file format.
std::string exec_arg(const std::string& arg) {
  // An empty argument is not plain: it must become "" or it would vanish from the command line.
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
    // A single percent sign starts a field code in an Exec line, so 50% is written as "50%%".
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The second pass doubles each backslash, those added above included, because the file format
  // removes one level before the quoting is read. So $x first becomes "\$x" and then "\\$x".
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
  // The text is written beside the target and renamed over it, so a failed write leaves an
  // existing entry whole. Both names are in one folder, as a rename cannot cross file systems.
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the check below also catches a write that fails only then,
    // such as on a full disk.
    out.close();
    if (!out) return Error{"write " + tmp.string() + " failed"};
  }
  fs::rename(tmp, file, ec);
  if (ec) return Error{"rename: " + ec.message()};
  return success();
}

Result<void> autostart_remove(const AppContext& context) {
  std::error_code ec;
  // Removing a file that is not there sets no error, so turning autostart off twice succeeds.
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
    // A desktop may turn an entry off by editing it instead of deleting it, so a file with either
    // of these exact lines counts as absent.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

const fs::path& program_file() {
  // The static is filled on the first call and kept, so that call must come before an upgrade
  // replaces the file. If the link cannot be read, the path stays empty.
  static const fs::path file = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return file;
}

namespace {

// Whether dpkg lists this program's file among the package's files.
bool installed_from(const std::string& package, const fs::path& program) {
  std::error_code ec;
  const fs::path info = "/var/lib/dpkg/info";
  // If the folder cannot be opened, as on a system without dpkg, the loop has no entries and the
  // answer is false.
  for (const auto& entry : fs::directory_iterator(info, ec)) {
    const std::string name = entry.path().filename().string();
    // dpkg may put the architecture in the list's name: for package foo both foo.list and
    // foo:amd64.list match, but foo-dev.list does not.
    if (name != package + ".list" && !(name.starts_with(package + ":") && name.ends_with(".list"))) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      // Comparing names first spares a file system lookup for each of the package's other files.
      if (fs::path(line).filename() != program.filename()) continue;
      std::error_code eq;
      if (fs::equivalent(line, program, eq)) return true;
    }
  }
  return false;
}

std::string last_line(const char* text) {
  // Trailing newlines and spaces go first, or output ending in a newline would give an empty line:
  // "a\nb\n" gives "b".
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  const auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

}  // namespace

Result<void> install_package(const InstallerLaunch& launch) {
  const fs::path& program = program_file();
  // An empty package name skips this check.
  if (!launch.package.empty() && !installed_from(launch.package, program)) {
    return Error{"this copy (" + program.string() + ") was not installed from the " + launch.package +
                 " package, so an update cannot replace it: install the new version yourself"};
  }
  std::vector<std::string> args{launch.file.string()};
  args.insert(args.end(), launch.params.begin(), launch.params.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the spawn is over; the
  // closing null marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  g_autofree gchar* out = nullptr;
  g_autofree gchar* err = nullptr;
  gint status = 0;
  OwnedError error;
  // A false return means the run itself failed, for instance because the program could not be
  // started. A program that ran and reported failure comes back as true, with the reason in
  // status.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status,
                    error.out())) {
    return Error{"cannot start " + args[0] + ": " + error.message()};
  }
  const std::string detail = last_line(err);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return success();
  // pkexec's own codes: 126 the prompt was dismissed or refused, 127 no prompt could be shown.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
    return Error{"the administrator password was not given, so the update was not installed"};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return Error{
        "no administrator password prompt could be shown (is a polkit authentication agent "
        "running?), so the update was not installed"};
  }
  // Other endings name the status and the last error line: status 1 with "dpkg: error" gives "the
  // package could not be installed (exit status 1): dpkg: error". The signal is read only when the
  // process did not exit by itself.
  std::string text = "the package could not be installed (";
  text += WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "ended by signal " + std::to_string(WTERMSIG(status));
  text += ")";
  if (!detail.empty()) text += ": " + detail;
  return Error{text};
}

}  // namespace shell::gtk
