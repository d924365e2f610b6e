// What a desktop user expects of the page beyond what the program asks of
// it: zoom, find, print, spell checking, no developer tools, and a window
// that looks right with or without a compositor. Driven with xdotool, read
// from the page and from the screen.

#include "desktop_tools.hpp"
#include "gtk_harness.hpp"
#include "view.hpp"

namespace shell::conformance {
namespace {

// A 28 px bar with four 46 px buttons at its right end, as the program's.
const char* kBarStyle =
    "html,body{margin:0;height:100%;background:#fff}"
    "#bar{position:fixed;top:0;left:0;right:0;height:28px;background:#333}"
    "#buttons{position:absolute;top:0;right:0;width:184px;height:28px;background:#555}"
    "#buttons:hover{background:#0f0}";

std::string bar_page(const std::string& body) {
  return std::string("<!DOCTYPE html><html><head><title>page</title><style>") + kBarStyle +
         "</style></head><body><div id='bar'><div id='buttons'></div></div>"
         "<div style='padding:40px 20px'>" +
         body + "</div></body></html>";
}

// The share of pixels of exactly `colour` ("#rrggbb") in a region of the screen.
double screen_share(const std::string& colour, int x, int y, int width, int height) {
  const std::string shot = (gtk_fs::path(getenv("HOME")) / "screen.png").string();
  run("import -window root " + shot);
  std::string region = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                       std::to_string(y);
  return std::atof(run("convert " + shot + " -crop " + region + " +repage -fill black +opaque '" + colour +
                       "' -fill white -opaque '" + colour + "' -format '%[fx:mean]' info:")
                       .c_str());
}

struct UxHarness : GtkHarness {
  LocalServer& server() { return server_; }
};

// The engine's context menu, caught before it shows: each item's action and label.
struct Menus {
  std::mutex mu;
  std::vector<std::pair<WebKitContextMenuAction, std::string>> items;
  bool seen = false;
};

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  auto* m = static_cast<Menus*>(data);
  std::lock_guard lock(m->mu);
  m->items.clear();
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    GtkAction* action = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    action = webkit_context_menu_item_get_action(item);
    const char* label = action ? gtk_action_get_label(action) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    m->items.emplace_back(webkit_context_menu_item_get_stock_action(item), label ? label : "");
  }
  m->seen = true;
  return TRUE;
}

class PageUx : public ::testing::Test {
 protected:
  UxHarness h;
  Log log;
  std::shared_ptr<App> app = std::make_shared<App>();
  std::string id;  // the mapped X window
  Menus menus;

  // Shows a window titled `title` on `html`, its drag strip as the
  // program's; `prepare` may change the window before it is made.
  void start(const std::string& title, const std::string& html,
             std::function<void(WindowDesc&)> prepare = nullptr) {
    h.server().serve("/page", ok(html));
    const std::string first = h.page_url("/page");
    h.start([&, title, first, prepare] {
      Builder builder(h.backend());
      builder.setup([&, title, first, prepare](App& a) -> Result<void> {
        *app = a;
        WindowDesc desc;
        desc.label = "main";
        desc.url = WindowUrl::external(first);
        desc.title = title;
        desc.width = 800;
        desc.height = 600;
        desc.decorations = false;
        desc.drag_strip = DragStrip{28, 4 * 46, "#bar"};
        desc.on_navigation = [&](const Url& url) {
          log.add("navigate " + url.path());
          return true;
        };
        desc.on_page_load = [&](std::shared_ptr<WebView>, const PageLoadEvent& e) {
          auto url = Url::parse(e.url);
          if (e.phase == PageLoadPhase::finished) log.add("finished " + (url ? url->path() : e.url));
        };
        if (prepare) prepare(desc);
        auto w = a.create_window(std::move(desc));
        if (!w) return w.error_value();
        return success();
      });
      auto built = builder.build(AppContext{"Page test", "1.0.0", "test.shell.page"});
      if (!built) return 101;
      return built->run([](App&, RunEvent&) {});
    });
    ASSERT_TRUE(h.wait_until([&] { return log.contains("finished /page"); }));
    ASSERT_TRUE(app->get_window("main")->show());
    id = run("xdotool search --sync --onlyvisible --name '^" + title + "$' | tail -n 1");
    ASSERT_FALSE(id.empty());
    run("xdotool windowactivate --sync " + id);
    // The engine has to have parsed the page before the strip counts.
    std::this_thread::sleep_for(500ms);
  }

  std::shared_ptr<gtk::PageView> view() {
    return std::static_pointer_cast<gtk::ToplevelWindow>(app->get_window("main"))->view;
  }

  template <class T>
  T on_ui(std::function<T(gtk::PageView&)> f) {
    auto v = view();
    auto r = v->core()->ask<T>([v, f]() -> Result<T> { return f(*v); });
    if (!r) throw std::runtime_error(r.error());
    return std::move(r).value();
  }

  // What the script expression gives in the page, as text.
  std::string page_says(const std::string& expression) {
    static int asked = 0;
    const std::string mark = "vt" + std::to_string(++asked) + ":";
    if (!app->get_window("main")->webview()->eval("document.title = '" + mark + "' + String(" + expression +
                                                  ");"))
      return "";
    std::string title;
    h.wait_until([&] {
      title = on_ui<std::string>([](gtk::PageView& v) {
        const char* t = webkit_web_view_get_title(v.web_view);
        return std::string(t ? t : "");
      });
      return title.rfind(mark, 0) == 0;
    });
    return title.rfind(mark, 0) == 0 ? title.substr(mark.size()) : "<no answer>";
  }

  void xdotool(const std::string& args) { run("xdotool " + args); }
  void key(const std::string& keys) {
    xdotool("windowactivate --sync " + id + " key --clearmodifiers " + keys);
  }

  // The engine's context menu for a right click at (x, y) of the window.
  std::vector<std::pair<WebKitContextMenuAction, std::string>> context_menu_at(int x, int y) {
    on_ui<bool>([this](gtk::PageView& v) {
      if (!g_signal_handler_find(v.web_view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &menus))
        g_signal_connect(v.web_view, "context-menu", G_CALLBACK(on_context_menu), &menus);
      return true;
    });
    {
      std::lock_guard lock(menus.mu);
      menus.seen = false;
    }
    xdotool("mousemove --window " + id + " " + std::to_string(x) + " " + std::to_string(y) + " click 3");
    h.wait_until([&] {
      std::lock_guard lock(menus.mu);
      return menus.seen;
    });
    std::lock_guard lock(menus.mu);
    return menus.items;
  }

  static bool has(const std::vector<std::pair<WebKitContextMenuAction, std::string>>& items,
                  WebKitContextMenuAction action) {
    for (const auto& [a, label] : items)
      if (a == action) return true;
    return false;
  }

  void TearDown() override {
    if (app->valid()) app->exit(0);
    EXPECT_EQ(h.wait_exit(), 0);
  }
};

TEST_F(PageUx, TheContextMenuHasNoInspectorUnlessATestBuildAsksForIt) {
  start("Tools test", bar_page("<p>text</p>"));
  auto items = context_menu_at(300, 200);
  ASSERT_FALSE(items.empty());
  EXPECT_FALSE(has(items, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));
}

TEST_F(PageUx, ATestBuildMayKeepTheInspector) {
  start("Tools test", bar_page("<p>text</p>"), [](WindowDesc& d) { d.dev_tools = true; });
  EXPECT_TRUE(has(context_menu_at(300, 200), WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));
}

TEST_F(PageUx, WithoutACompositorTheWindowHasNoBlackOrDoubledFrame) {
  start("Frame test", bar_page("<p>text</p>"));
  auto composited = [&] {
    return on_ui<bool>([](gtk::PageView&) { return gdk_screen_is_composited(gdk_screen_get_default()); });
  };
  // The window's edges below the bar are the page's own white, all round.
  auto edges_are_the_page = [&] {
    auto g = geometry(id);
    const int below = g.y + 40, tall = g.height - 41;
    return screen_share("#ffffff", g.x, below, 1, tall) == 1.0 &&
           screen_share("#ffffff", g.x + g.width - 1, below, 1, tall) == 1.0 &&
           screen_share("#ffffff", g.x, g.y + g.height - 1, g.width, 1) == 1.0 &&
           screen_share("#333333", g.x + 2, g.y, g.width - 200, 1) == 1.0;
  };
  ASSERT_FALSE(composited());
  EXPECT_TRUE(edges_are_the_page()) << "made without a compositor";

  Peer compositor({"/usr/bin/xcompmgr"}, "");
  ASSERT_TRUE(h.wait_until(composited));
  compositor.stop();
  ASSERT_TRUE(h.wait_until([&] { return !composited(); }));
  id = run("xdotool search --sync --onlyvisible --name '^Frame test$' | tail -n 1");
  EXPECT_TRUE(h.wait_until(edges_are_the_page)) << "after the compositor went away";
}

TEST_F(PageUx, AWindowHiddenUnderThePointerComesBackWithNothingHovered) {
  start("Hover test", bar_page("<p>text</p>"));
  auto window = app->get_window("main");
  const std::string hovered = "document.querySelectorAll('#buttons:hover').length";
  xdotool("mousemove --window " + id + " " + std::to_string(geometry(id).width - 90) + " 12");
  ASSERT_TRUE(h.wait_until([&] { return page_says(hovered) == "1"; }));

  // Hidden as the bar's Close or the tray does it, shown again with the
  // pointer elsewhere.
  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(h.wait_until([&] { return !*window->is_visible(); }));
  xdotool("mousemove 5 5");
  ASSERT_TRUE(window->show());
  id = run("xdotool search --sync --onlyvisible --name '^Hover test$' | tail -n 1");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(page_says(hovered), "0");
}

TEST_F(PageUx, ZoomFromTheKeysAndTheWheelWithTheBarsDragStripFollowingIt) {
  start("Zoom test", bar_page("<script>window.downs = 0;"
                              "addEventListener('mousedown', function () { window.downs++; });</script>"));
  const std::string width = "innerWidth";
  ASSERT_EQ(page_says(width), "800");
  const struct {
    const char* keys;
    const char* width;  // 800 px over the zoom level
  } steps[] = {
      {"ctrl+plus", "727"},  {"ctrl+equal", "640"},  {"ctrl+0", "800"},
      {"ctrl+minus", "888"}, {"ctrl+KP_Add", "800"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.keys);
    key(s.keys);
    EXPECT_TRUE(h.wait_until([&] { return page_says(width) == s.width; })) << page_says(width);
  }
  xdotool("mousemove --window " + id + " 300 300 keydown ctrl click 4 keyup ctrl");
  EXPECT_TRUE(h.wait_until([&] { return page_says(width) == "727"; })) << page_says(width);

  // At 110 % the bar is 30.8 px high and its buttons 202.4 px wide: a press
  // at y 29 is the strip's, one 195 px from the right end the page's.
  auto before = geometry(id);
  xdotool("mousemove --window " + id +
          " 300 29 mousedown 1 sleep 0.1 mousemove_relative -- 30 20 sleep 0.1 "
          "mousemove_relative -- 60 40 sleep 0.2 mouseup 1 sleep 0.3");
  auto after = geometry(id);
  EXPECT_NEAR(after.x - before.x, 90, 12);
  EXPECT_NEAR(after.y - before.y, 60, 12);
  EXPECT_EQ(page_says("downs"), "0");
  xdotool("mousemove --window " + id + " " + std::to_string(after.width - 195) + " 12 click 1");
  EXPECT_TRUE(h.wait_until([&] { return page_says("downs") == "1"; }));
}

TEST_F(PageUx, CtrlFFindsInThePageBelowItsBarAndEscapeCloses) {
  start("Find test", bar_page("<p id='one'>a needle here</p><p>hay</p><p id='two'>another needle</p>"));
  auto found_in = [&] {
    return page_says(
        "(getSelection().anchorNode ? getSelection().toString() + '@' + "
        "getSelection().anchorNode.parentNode.id : '')");
  };
  auto find_bar_shown = [&] {
    return on_ui<bool>([](gtk::PageView& v) {
      GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(v.web_view));
      bool shown = false;
      gtk_container_forall(
          GTK_CONTAINER(overlay),
          [](GtkWidget* child, gpointer out) {
            if (!WEBKIT_IS_WEB_VIEW(child) && gtk_widget_get_visible(child)) *static_cast<bool*>(out) = true;
          },
          &shown);
      return shown;
    });
  };
  EXPECT_FALSE(find_bar_shown());
  key("ctrl+f");
  ASSERT_TRUE(h.wait_until(find_bar_shown));
  xdotool("type --delay 30 needle");
  EXPECT_TRUE(h.wait_until([&] { return found_in() == "needle@one"; })) << found_in();
  key("Return");
  EXPECT_TRUE(h.wait_until([&] { return found_in() == "needle@two"; })) << found_in();
  key("shift+Return");
  EXPECT_TRUE(h.wait_until([&] { return found_in() == "needle@one"; })) << found_in();

  // The page's bar, its buttons included, is all there above the find bar.
  std::this_thread::sleep_for(300ms);
  auto g = geometry(id);
  EXPECT_EQ(screen_share("#333333", g.x, g.y, g.width - 184, 28), 1.0);
  EXPECT_EQ(screen_share("#555555", g.x + g.width - 184, g.y, 184, 28), 1.0);
  EXPECT_LT(screen_share("#ffffff", g.x + g.width - 200, g.y + 28, 200, 60), 0.9) << "the find bar is shown";

  key("Escape");
  EXPECT_TRUE(h.wait_until([&] { return !find_bar_shown(); }));
}

TEST_F(PageUx, CtrlPAndThePagesPrintOpenTheDesktopsPrintDialog) {
  start("Print test", bar_page("<p>to print</p>"));
  auto dialog = [] { return run("xdotool search --onlyvisible --name '^Print$' | tail -n 1"); };
  for (const char* how : {"keys", "page"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "keys") {
      key("ctrl+p");
    } else {
      ASSERT_TRUE(
          app->get_window("main")->webview()->eval("setTimeout(function () { window.print(); }, 0);"));
    }
    std::string shown;
    ASSERT_TRUE(h.wait_until([&] { return !(shown = dialog()).empty(); }));
    xdotool("windowactivate --sync " + shown + " key Escape");
    EXPECT_TRUE(h.wait_until([&] { return dialog().empty(); }));
  }
}

TEST_F(PageUx, TextFieldsAreSpellCheckedInTheUsersLanguagesWithSuggestionsInTheMenu) {
  // The first language has no dictionary here: the next one is used.
  setenv("LANGUAGE", "xx_XX:en_US", 1);
  start("Spelling test", bar_page("<textarea id='t' style='font:20px sans-serif;width:400px;height:100px;"
                                  "margin:0;padding:0;border:0'></textarea>"));
  xdotool("mousemove --window " + id + " 100 60 click 1");
  xdotool("type --delay 30 'helo wrold '");
  // (Read back through the page's title, which loses the trailing space.)
  ASSERT_TRUE(h.wait_until([&] { return page_says("document.getElementById('t').value") == "helo wrold"; }));
  std::this_thread::sleep_for(300ms);
  auto items = context_menu_at(35, 52);
  bool suggested = false;
  for (const auto& [action, label] : items)
    if (action == WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS && label == "hello") suggested = true;
  EXPECT_TRUE(suggested) << items.size() << " items";
}

}  // namespace
}  // namespace shell::conformance
