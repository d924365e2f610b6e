// The tray icon as a desktop's panel meets it: a StatusNotifierItem on the
// session bus, its menu over dbusmenu, found through a test watcher
// (tests/support/status_notifier_watcher.py) and read by a bus client of
// its own here, as a panel would.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>

#include "gtk_harness.hpp"

// Last: its macros (None, Status, True, ...) would rewrite the headers above.
#include <X11/Xlib.h>

namespace shell::conformance {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// The test watcher as a child process, from "watcher: ready" until stopped.
class Watcher {
 public:
  // The log path goes to the child and is read back by records(), so both sides share one file.
  // log_ is declared before peer_ and so is initialised first. The argument lists must use the
  // member, because the parameter has been moved from by then.
  Watcher(gtk_fs::path log, bool refuse = false)
      : log_(std::move(log)),
        peer_(refuse ? std::vector<std::string>{VT_SNI_WATCHER, "watch", log_, "--refuse"}
                     : std::vector<std::string>{VT_SNI_WATCHER, "watch", log_},
              "watcher: ready") {}

  void stop() { peer_.stop(); }

  // What it recorded, one JSON object a line.
  std::vector<json::Json> records() const {
    // The file is read afresh on each call, so a wait that polls this sees lines the child has
    // added since. A log that can't be opened gives an empty list, the same as one with nothing in
    // it.
    std::vector<json::Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::Json::parse(line));
    return out;
  }
  std::vector<std::string> registered() const { return field("registered"); }
  std::vector<std::string> unregistered() const { return field("unregistered"); }
  std::vector<std::string> refused() const { return field("refused"); }

 private:
  // Values come in the order they were recorded, duplicates included. The size of registered() is
  // therefore a count of registrations, not of distinct items, and registered() in the fixture
  // relies on that.
  std::vector<std::string> field(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.contains(key)) out.push_back(r[key].get<std::string>());
    }
    return out;
  }

  gtk_fs::path log_;
  Peer peer_;
};

// An XEmbed system tray on the test's display, as an X11 panel without a
// status notifier host has one: it takes the selection, and records the
// icons that ask to dock and which of them still exist. It embeds nothing.
class XembedTray {
 public:
  XembedTray() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("no display");
    const int screen = DefaultScreen(display_);
    const ::Window root = RootWindow(display_, screen);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    // The selection belongs to one screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
    const Atom selection =
        XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    // Ownership comes before the MANAGER message below, so a client that reacts to the message by
    // looking up the selection finds this window.
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = long(selection);
    manager.xclient.data.l[2] = long(window_);
    // An event sent to the root with this mask reaches the clients that watch the root for
    // structure changes, which is how an icon already waiting for a tray learns of one.
    XSendEvent(display_, root, False, StructureNotifyMask, &manager);
    XSync(display_, False);
    // Started last, with the setup requests already through. From here until the join in the
    // destructor, the thread alone uses the X connection; the test reads nothing but the counters
    // under mu_.
    thread_ = std::thread([this] { run(); });
  }
  // The join comes first because run() still uses the connection. It takes about 50 ms at most
  // when no events are waiting, the length of one poll.
  ~XembedTray() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  // Counts dock requests over the tray's whole life and never goes down. An icon that docks, goes
  // and docks again gives 2 here but 1 from present().
  size_t docked() {
    std::lock_guard lock(mu_);
    return docked_;
  }
  size_t present() {
    std::lock_guard lock(mu_);
    return present_.size();
  }

 private:
  // Xlib's own queue is emptied before the poll, since events already read from the socket would
  // not make it readable again. XPending also flushes requests, which sends the XSelectInput made
  // below.
  void run() {
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    while (!stop_) {
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        std::lock_guard lock(mu_);
        // In the system tray protocol the second data word is the opcode, where 0 asks to dock,
        // and the third is the icon's window. Other opcodes are passed over.
        if (e.type == ClientMessage && e.xclient.message_type == opcode_ && e.xclient.data.l[1] == 0) {
          const auto icon = ::Window(e.xclient.data.l[2]);
          // Without this selection the server would not report the end of a window that belongs to
          // another client, and present_ would never shrink.
          XSelectInput(display_, icon, StructureNotifyMask);
          ++docked_;
          present_.insert(icon);
        } else if (e.type == DestroyNotify) {
          // Erasing a window that is not in the set does nothing, so there is no need to check
          // whose it was.
          present_.erase(e.xdestroywindow.window);
        }
      }
      // The timeout bounds how long a set stop_ goes unnoticed when the display is quiet.
      poll(&p, 1, 50);
    }
  }

  Display* display_ = nullptr;
  ::Window window_ = 0;
  Atom opcode_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Guards docked_ and present_, which the thread writes and the test reads.
  std::mutex mu_;
  size_t docked_ = 0;
  std::set<::Window> present_;
};

// Takes over the error and frees it, so the caller's pointer must not be used afterwards. Null
// gives "unknown error".
std::string message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Type annotations are on, so the text tells an object path from a string: objectpath '/a' against
// '/a'. The expected values in the tests are written in this form. The caller keeps its reference
// to v.
std::string printed(GVariant* v) {
  gchar* text = g_variant_print(v, TRUE);
  std::string out = text;
  g_free(text);
  return out;
}

// A panel's own connection to the session bus. Its signals wait in a main
// context of this thread until a wait lets them in.
class Panel {
 public:
  Panel() {
    // Pushed before the subscription is made, because GDBus delivers a subscription's signals to
    // the context that was the thread default at that moment. A Panel must therefore be created,
    // read and destroyed on the same thread.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) throw std::runtime_error(message(error));
    // A connection of its own rather than the process's shared one, since the app under test runs
    // in this same process. The message bus flag makes GDBus say Hello to the bus and so get a
    // unique name.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) throw std::runtime_error(message(error));
    // No filter at all is given here; on_signal picks out the item's signals by their path.
    subscription_ =
        g_dbus_connection_signal_subscribe(bus_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &Panel::on_signal, this, nullptr);
  }
  ~Panel() {
    // Unsubscribing first stops further signals from being queued for this object. What is still
    // queued then runs while the context exists, and the context is popped and released last.
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Blocks for up to 10 seconds and throws with the method's name on failure, so the result is
  // never null. The caller owns the reply and must unref it. A floating args, as g_variant_new
  // returns it, is consumed by the call.
  GVariant* call(const std::string& service, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, service.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                                    args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) throw std::runtime_error(method + ": " + message(error));
    return reply;
  }

  // A property of the item, printed as GVariant text.
  std::string property(const std::string& service, const std::string& name) {
    GVariant* value = nullptr;
    GVariant* reply = call(service, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemInterface, name.c_str()));
    // Get wraps its answer in a variant. Unpacking with "v" hands out a new reference, so value
    // and reply are both released below.
    g_variant_get(reply, "(v)", &value);
    std::string out = printed(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  // Gives the raw array of (width, height, bytes), which would be unwieldy as text. The caller
  // owns the result.
  GVariant* pixmaps(const std::string& service) {
    GVariant* value = nullptr;
    GVariant* reply = call(service, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemInterface, "IconPixmap"));
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  void item(const std::string& service, const std::string& method, GVariant* args) {
    // The reply is awaited and dropped, so calls made in a row are answered in that order, and a
    // method the item rejects throws from call().
    g_variant_unref(call(service, kItemPath, kItemInterface, method, args));
  }

  struct Entry {
    int id;
    std::string text;  // "-" for a separator, "[x] " / "[ ] " before a check item's label
  };

  // The menu's top level, as the Menu property and GetLayout give it.
  std::vector<Entry> menu(const std::string& service) {
    // The printed property is cut down to the bare path: objectpath '/StatusNotifierItem/Menu'
    // loses all up to and including the first quote, then the closing quote.
    std::string path = property(service, "Menu");  // objectpath '/…'
    path = path.substr(path.find('\'') + 1);
    path.pop_back();
    // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for all
    // properties. The reply is (revision, root), and a node is (id, properties, children), hence
    // the child numbers 1 and 2 below.
    GVariant* reply = call(service, path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<Entry> out;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Children travel as variants, so each has to be unboxed before its fields can be read. Each
      // getter returns a reference of its own, which the end of the loop gives back.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      out.push_back({id, render(props)});
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  std::vector<std::string> menu_texts(const std::string& service) {
    std::vector<std::string> out;
    for (const auto& e : menu(service)) out.push_back(e.text);
    return out;
  }

  // Takes an id from menu(), not a position. A returned call does not show that the app's handler
  // has run, so tests wait for the log afterwards.
  void click(const std::string& service, int id) {
    std::string path = "/StatusNotifierItem/Menu";
    g_variant_unref(call(service, path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
  }

  bool has_owner(const std::string& name) {
    // Asks the bus itself rather than the item, so it gives an answer even when the item is gone.
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // Signals seen so far: "<member> <arguments>", from the item and its menu.
  std::vector<std::string> signals() {
    // Runs what has arrived without blocking. on_signal is called from here, on the caller's own
    // thread, which is why signals_ needs no lock.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return signals_;
  }
  // Looks through everything kept since the last forget_signals(), so a signal from an earlier
  // change satisfies it at once. The whole line has to match: "NewStatus" alone does not find
  // "NewStatus ('Active',)". False means kLimit passed without it.
  bool saw(const std::string& signal) {
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < end) {
      auto s = signals();
      if (std::find(s.begin(), s.end(), signal) != s.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void forget_signals() {
    // Brings in what is still queued, so that it is cleared too and can't turn up later as if it
    // were new.
    signals();
    signals_.clear();
  }

 private:
  // Only what a check on a menu needs to read: the kind, the label, the
  // state; anything else is shown as it is.
  static std::string render(GVariant* props) {
    // Built in a fixed order: mark, label, "(disabled)", then the remaining properties. A ticked
    // check item labelled "Start Minimised" gives "[x] Start Minimised", and a separator without
    // other properties gives "-".
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    std::string out;
    const char* type = nullptr;
    if (g_variant_dict_lookup(&dict, "type", "&s", &type) && std::string(type) == "separator") out = "-";
    const char* toggle = nullptr;
    // A failed lookup leaves this as it is, so a check item without a readable state shows as "[?]
    // " instead of passing for an unticked one.
    gint32 state = -1;
    if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &toggle)) {
      g_variant_dict_lookup(&dict, "toggle-state", "i", &state);
      out += std::string(toggle) == "checkmark" ? (state == 1   ? "[x] "
                                                   : state == 0 ? "[ ] "
                                                                : "[?] ")
                                                : std::string("<") + toggle + "> ";
    }
    const char* label = nullptr;
    if (g_variant_dict_lookup(&dict, "label", "&s", &label)) out += label;
    // An entry that doesn't mention "enabled" counts as enabled, the default in dbusmenu.
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled) && !enabled) out += " (disabled)";
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const char* key = nullptr;
    GVariant* value = nullptr;
    // Leftover properties are added to the text so that an unexpected one makes a comparison fail.
    // The key is borrowed from props, while the value is a new reference that has to be released
    // on each turn.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      const std::string k = key;
      if (k != "type" && k != "toggle-type" && k != "toggle-state" && k != "label" && k != "enabled") {
        out += " " + k + "=" + printed(value);
      }
      g_variant_unref(value);
    }
    g_variant_dict_clear(&dict);
    return out;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
                        GVariant* args, gpointer data) {
    // Lets through the item's path and paths below it. "/StatusNotifierItem/Menu" passes;
    // "/StatusNotifierItemX" does not, because of the slash.
    const std::string p = path;
    if (p != kItemPath && p.rfind(std::string(kItemPath) + "/", 0) != 0) return;
    auto* self = static_cast<Panel*>(data);
    std::string line = member;
    // The arguments are kept for NewStatus alone. Others are recorded by bare name, so a test can
    // wait for "LayoutUpdated" without knowing its revision number.
    if (std::string(member) == "NewStatus") line += " " + printed(args);
    self->signals_.push_back(line);
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::vector<std::string> signals_;
};

// A 16 x 16 icon, its top half one colour and its bottom half another, as PNG.
std::string two_colour_png() {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  guchar* pixels = gdk_pixbuf_get_pixels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Rows may be padded, so a row's start is found through the stride rather than as 16 * 4
      // bytes.
      guchar* p = pixels + y * stride + x * 4;
      // The channels all differ, so a swapped byte order shows up, and the bottom half is partly
      // transparent to show what happens to alpha. Rows 0 to 7 are the top, 8 to 15 the bottom.
      const guchar top[] = {0x11, 0x22, 0x33, 0xff}, bottom[] = {0x44, 0x55, 0x66, 0x80};
      std::copy_n(y < 8 ? top : bottom, 4, p);
    }
  }
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(image, &data, &size, "png", nullptr, nullptr);
  std::string out(data, size);
  g_free(data);
  g_object_unref(image);
  return out;
}

// The tests address these entries by position: 2 is the check item, 4 the label with an
// underscore, 5 the disabled line and 6 the last. Adding or moving an entry means changing those
// numbers and the expected texts.
const std::vector<MenuItem> kMenu = {
    MenuItem::item("show", "Show Tray test"),
    MenuItem::separator(),
    MenuItem::check("start-minimised", "Start Minimised", false),
    MenuItem::separator(),
    MenuItem::item("extra:snake_case", "Under_score"),
    MenuItem::item("version", "Version 1.0.0", false),
    MenuItem::item("quit", "Quit"),
};

class Tray : public ::testing::Test {
 protected:
  GtkHarness h;
  Log log;
  // Empty until the setup callback in start() assigns the running app to it. icon(), set_menu()
  // and end() therefore make sense only once the app is up.
  std::shared_ptr<App> app = std::make_shared<App>();
  gtk_fs::path dir = gtk_fs::path(std::getenv("HOME"));

  void start() {
    h.start([&] {
      Builder builder(h.backend());
      builder.setup([&](App& a) -> Result<void> {
        *app = a;
        auto menu = a.make_menu(kMenu);
        if (!menu) return menu.error_value();
        TrayDesc desc;
        desc.id = "main-tray";
        desc.icon = *icon_from_png(two_colour_png());
        desc.tooltip = "Tray test";
        desc.menu = *menu;
        // Handlers leave one line per event, such as "menu quit" or "icon click left up", and the
        // tests compare the whole list, so an extra event fails them as well as a missing one.
        desc.on_menu = [&](App&, const std::string& id) { log.add("menu " + id); };
        desc.on_icon = [&](App&, const TrayIconEvent& e) {
          log.add(std::string("icon ") + (e.kind == TrayIconEvent::Kind::click ? "click " : "other ") +
                  (e.button == TrayIconEvent::Button::left     ? "left "
                   : e.button == TrayIconEvent::Button::middle ? "middle "
                                                               : "right ") +
                  (e.state == TrayIconEvent::ButtonState::up ? "up" : "down"));
        };
        auto icon = a.create_tray_icon(std::move(desc));
        if (!icon) return icon.error_value();
        return success();
      });
      AppContext context{"Tray test", "1.0.0", "test.shell.tray"};
      context.short_name = "tray-test";
      auto built = builder.build(std::move(context));
      // A failed build ends with a code other than the 0 that TearDown expects.
      if (!built) return 101;
      return built->run([](App&, RunEvent&) {});
    });
  }

  // Waits for the registration numbered count, from 1, and returns its service name. On a timeout
  // it records a failure and returns an empty string, so the caller carries on.
  std::string registered(const Watcher& w, size_t count = 1) {
    EXPECT_TRUE(h.wait_until([&] { return w.registered().size() >= count; })) << "no registration";
    auto r = w.registered();
    return r.size() >= count ? r[count - 1] : std::string();
  }

  // Starts the app with `w` running: the item's bus name.
  std::string start_watched(const Watcher& w) {
    start();
    return registered(w);
  }

  std::shared_ptr<TrayIcon> icon() { return app->tray_by_id("main-tray"); }

  void set_menu(std::vector<MenuItem> items) {
    auto menu = app->make_menu(std::move(items));
    ASSERT_TRUE(menu);
    ASSERT_TRUE(icon()->set_menu(*menu));
  }

  // May be called by a test that needs to look at things after the app has gone. Setting ended
  // first keeps TearDown from asking for a second exit.
  std::optional<int> end() {
    ended = true;
    app->exit(0);
    return h.wait_exit();
  }
  bool ended = false;

  void TearDown() override {
    // Also makes an exit code of 0 part of every test that does not end the app itself.
    if (!ended) {
      EXPECT_EQ(end(), 0);
    }
  }
};

TEST_F(Tray, AWatcherThatRunsAtStartGetsTheItemWithItsLookAndMenu) {
  Watcher watcher(dir / "watcher.jsonl");
  const std::string service = start_watched(watcher);
  EXPECT_EQ(service, "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");
  Panel panel;

  const std::vector<std::pair<std::string, std::string>> properties = {
      {"Category", "'ApplicationStatus'"},
      {"Id", "'tray-test'"},
      {"Title", "'Tray test'"},
      {"Status", "'Active'"},
      {"IconName", "''"},
      {"ToolTip", "('', @a(iiay) [], 'Tray test', '')"},
      {"ItemIsMenu", "false"},
      {"Menu", "objectpath '/StatusNotifierItem/Menu'"},
  };
  for (const auto& [name, value] : properties) EXPECT_EQ(panel.property(service, name), value) << name;

  // ARGB, network byte order, in rows from the top; alpha kept as it is.
  GVariant* pixmaps = panel.pixmaps(service);
  std::vector<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 w = 0, hgt = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &hgt, &bytes);
    sizes.push_back(w);
    EXPECT_EQ(w, hgt);
    gsize n = 0;
    auto* data = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &n, 1));
    ASSERT_EQ(n, gsize(w) * gsize(hgt) * 4);
    const std::vector<guchar> first(data, data + 4), last(data + n - 4, data + n);
    EXPECT_EQ(first, (std::vector<guchar>{0xff, 0x11, 0x22, 0x33})) << w;
    EXPECT_EQ(last, (std::vector<guchar>{0x80, 0x44, 0x55, 0x66})) << w;
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 32, 48, 64}));

  // An underscore would otherwise mark an access key.
  EXPECT_EQ(panel.menu_texts(service),
            (std::vector<std::string>{"Show Tray test", "-", "[ ] Start Minimised", "-", "Under__score",
                                      "Version 1.0.0 (disabled)", "Quit"}));
}

TEST_F(Tray, ANewMenuIsPublishedWithTheSameIdsForTheSameEntries) {
  Watcher watcher(dir / "watcher.jsonl");
  const std::string service = start_watched(watcher);
  Panel panel;
  auto before = panel.menu(service);
  panel.forget_signals();

  auto toggled = kMenu;
  toggled[2].checked = true;
  set_menu(toggled);
  ASSERT_TRUE(panel.saw("LayoutUpdated"));
  auto after = panel.menu(service);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[2].text, "[x] Start Minimised");
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id) << after[i].text;

  // A shorter menu: what is left keeps its ids, and the dropped entry is gone.
  auto shorter = toggled;
  shorter.erase(shorter.begin() + 4);
  set_menu(shorter);
  ASSERT_TRUE(h.wait_until([&] { return panel.menu(service).size() == shorter.size(); }));
  after = panel.menu(service);
  EXPECT_EQ(after[4].text, "Version 1.0.0 (disabled)");
  EXPECT_EQ(after[4].id, before[5].id);
}

TEST_F(Tray, ClicksOnTheItemAndItsMenuReachTheHandlersAsOnTheIcon) {
  Watcher watcher(dir / "watcher.jsonl");
  const std::string service = start_watched(watcher);
  Panel panel;
  auto menu = panel.menu(service);

  // Separators and the greyed line choose nothing; the marker after them
  // shows that they had their turn.
  for (size_t i : {0, 1, 2, 5, 4, 6}) panel.click(service, menu[i].id);
  ASSERT_TRUE(h.wait_until([&] { return log.contains("menu quit"); }));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"menu show", "menu start-minimised", "menu extra:snake_case",
                                                 "menu quit"}));

  // The primary click shows the window, as a click on the XEmbed icon
  // does; the middle one is reported as such; scrolling is nothing.
  {
    std::lock_guard lock(log.mu);
    log.lines.clear();
  }
  panel.item(service, "Scroll", g_variant_new("(is)", 120, "vertical"));
  panel.item(service, "Activate", g_variant_new("(ii)", 10, 20));
  panel.item(service, "SecondaryActivate", g_variant_new("(ii)", 10, 20));
  ASSERT_TRUE(h.wait_until([&] { return log.get().size() >= 2; }));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"icon click left up", "icon click middle up"}));
}

TEST_F(Tray, APanelThatLeavesTheMenuToTheItemGetsItAtItsPoint) {
  Watcher watcher(dir / "watcher.jsonl");
  const std::string service = start_watched(watcher);
  Panel panel;
  panel.item(service, "ContextMenu", g_variant_new("(ii)", 300, 200));
  // Chosen with the keyboard, as a user may: the first entry. Keys that
  // come before the menu is up find nothing to act on.
  for (int i = 0; i < 50 && !log.contains("menu show"); ++i) {
    std::system("xdotool key Down Return");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(log.get(), (std::vector<std::string>{"menu show"}));
}

TEST_F(Tray, VisibilityAndTooltipChangesAreSignalled) {
  Watcher watcher(dir / "watcher.jsonl");
  const std::string service = start_watched(watcher);
  Panel panel;

  ASSERT_TRUE(icon()->set_visible(false));
  ASSERT_TRUE(panel.saw("NewStatus ('Passive',)"));
  EXPECT_EQ(panel.property(service, "Status"), "'Passive'");
  ASSERT_TRUE(icon()->set_visible(true));
  ASSERT_TRUE(panel.saw("NewStatus ('Active',)"));
  EXPECT_EQ(panel.property(service, "Status"), "'Active'");

  ASSERT_TRUE(icon()->set_tooltip("Another tip"));
  ASSERT_TRUE(panel.saw("NewToolTip"));
  EXPECT_TRUE(panel.saw("NewTitle"));
  EXPECT_EQ(panel.property(service, "Title"), "'Another tip'");
  EXPECT_EQ(panel.property(service, "ToolTip"), "('', @a(iiay) [], 'Another tip', '')");
}

TEST_F(Tray, AWatcherThatComesLaterOrComesBackGetsTheItem) {
  start();
  Panel panel;
  // Nothing registers with nobody; the item is on the bus all the same.
  const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  ASSERT_TRUE(h.wait_until([&] { return panel.has_owner(service); }));

  // Each watcher writes to a log of its own; in a shared one, the first registration would also
  // satisfy the wait for the second.
  auto later = std::make_unique<Watcher>(dir / "later.jsonl");
  EXPECT_EQ(registered(*later), service);
  // The first watcher has to be gone before the next one starts, so that the item sees the
  // watcher's name disappear and return.
  later.reset();
  Watcher again(dir / "again.jsonl");
  EXPECT_EQ(registered(again), service);
  EXPECT_EQ(panel.property(service, "Status"), "'Active'");
}

TEST_F(Tray, TheItemLeavesTheBusWhenTheAppEnds) {
  Watcher watcher(dir / "watcher.jsonl");
  const std::string service = start_watched(watcher);
  Panel panel;
  ASSERT_TRUE(panel.has_owner(service));
  EXPECT_EQ(end(), 0);
  ASSERT_TRUE(h.wait_until([&] { return !watcher.unregistered().empty(); }));
  EXPECT_EQ(watcher.unregistered(), (std::vector<std::string>{service}));
  EXPECT_FALSE(panel.has_owner(service));
}

TEST_F(Tray, WithoutAWatcherTheIconDocksInAnXembedTrayUntilAWatcherTakesTheItem) {
  // In place before the app starts, so the icon finds a tray as soon as it looks for one.
  XembedTray xembed;
  start();
  ASSERT_TRUE(h.wait_until([&] { return xembed.present() == 1; }));

  auto watcher = std::make_unique<Watcher>(dir / "watcher.jsonl");
  // Called for its wait alone; the name doesn't matter here.
  registered(*watcher);
  ASSERT_TRUE(h.wait_until([&] { return xembed.present() == 0; })) << "one icon, not two";

  watcher.reset();
  ASSERT_TRUE(h.wait_until([&] { return xembed.present() == 1; })) << "back in the XEmbed tray";
  // Two docks in all, one at the start and one after the watcher left. present() alone would not
  // notice an icon that had docked additional times in between.
  EXPECT_EQ(xembed.docked(), 2u);
}

TEST_F(Tray, AWatcherThatRefusesTheItemIsReported) {
  ::testing::internal::CaptureStderr();
  Watcher watcher(dir / "watcher.jsonl", /*refuse=*/true);
  start();
  ASSERT_TRUE(h.wait_until([&] { return !watcher.refused().empty(); }));
  // The refusal reached the item before this call does: one round trip more.
  Panel panel;
  EXPECT_EQ(panel.property(watcher.refused()[0], "Status"), "'Active'");
  // Ended here rather than in TearDown, so that the app has finished writing before the captured
  // output is collected.
  EXPECT_EQ(end(), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[shell] tray: the status notifier watcher refused the icon: "), std::string::npos)
      << err;
}

}  // namespace
}  // namespace shell::conformance
