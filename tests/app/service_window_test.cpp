// The main window, its hooks and the in-page title bar's actions, on the whole
// program.

#include <gtest/gtest.h>

#include "ostrum/page_hooks.hpp"
#include "test_app.hpp"

namespace veltro::test {
namespace {

using shell::headless::SimWindow;

// Drives the whole program on a simulated desktop and checks the main window through its recorded
// state and its simulated web view. The fixture builds a fresh program for each test and waits
// until start-up has come to rest before the body runs. A test then acts as the page, the tray or
// a second process, lets queued work finish with settle or run_for, and compares what changed.
// Teardown fails the test if a background thread recorded a failure. The table at the end calls
// the title bar's address parser directly.
class ServiceWindow : public ::testing::Test {
 protected:
  void SetUp() override { app.desktop().settle(); }
  void TearDown() override { EXPECT_EQ(app.desktop().thread_failures(), std::vector<std::string>{}); }

  std::shared_ptr<SimWindow> main() { return app.desktop().window("main"); }
  std::shared_ptr<shell::headless::SimWebView> page() { return main()->sim_webview(); }

  TestApp app;
};

TEST_F(ServiceWindow, IsBuiltFramelessOnThePackagedPageWithTheDesktopIdentity) {
  auto st = main()->state();
  EXPECT_EQ(st.desc.title, "Veltro Tessera");
  EXPECT_EQ(st.desc.url.kind, shell::WindowUrl::Kind::app);
  EXPECT_EQ(st.desc.url.value, "index.html");
  EXPECT_EQ(st.desc.width, 1280);
  EXPECT_EQ(st.desc.height, 800);
  EXPECT_TRUE(st.desc.resizable);
  EXPECT_FALSE(st.desc.visible);
  EXPECT_EQ(st.desc.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/26.0 Safari/605.1.15");
  // 89 characters in the first piece and 28 in the second: the length catches a space lost or
  // doubled where the two literals meet, even when the same slip is in the program's text.
  EXPECT_EQ(st.desc.user_agent.size(), 117u);
  EXPECT_EQ(st.desc.data_directory, app.data_dir() / "webview");

  ASSERT_EQ(st.desc.init_scripts.size(), 3u);
  EXPECT_EQ(st.desc.init_scripts[0].source, ostrum::font_fix_script());
  // The first two scripts also run in embedded frames; the title bar's is kept to the main frame,
  // so frames inside a page get no bar of their own.
  EXPECT_FALSE(st.desc.init_scripts[0].main_frame_only);
  EXPECT_EQ(st.desc.init_scripts[1].source, ostrum::toolbar_hide_script());
  EXPECT_FALSE(st.desc.init_scripts[1].main_frame_only);
  EXPECT_EQ(st.desc.init_scripts[2].source, ostrum::window_chrome_script());
  EXPECT_TRUE(st.desc.init_scripts[2].main_frame_only);

  // The bar's filler drags natively where the engine ignores the CSS region.
  ASSERT_TRUE(st.desc.drag_strip.has_value());
  EXPECT_EQ(st.desc.drag_strip->height, 28);
  EXPECT_EQ(st.desc.drag_strip->right_inset, 4 * 46);
  EXPECT_EQ(st.desc.drag_strip->element, "#ostrum-win-chrome > .ostrum-win-chrome-drag");

  EXPECT_FALSE(st.decorations);
  EXPECT_TRUE(st.shadow);
  EXPECT_EQ(st.background, (shell::Rgba{255, 255, 255, 255}));
  EXPECT_EQ(page()->background(), (shell::Rgba{255, 255, 255, 255}));
  EXPECT_EQ(page()->history().front(), "app://localhost/index.html");
  EXPECT_EQ(app.desktop().window_labels(), std::vector<std::string>{"main"});
}

TEST_F(ServiceWindow, EveryPageLoadEvaluatesTheThreeScriptsInOrder) {
  // Earlier loads may have left entries, so the test counts what this navigation adds: three
  // scripts when the load starts and the same three when it finishes.
  auto before = page()->evaluated_scripts().size();
  ASSERT_TRUE(page()->navigate_as_page("https://www.ostrum.com/tessera"));
  auto scripts = page()->evaluated_scripts();
  ASSERT_EQ(scripts.size(), before + 6);  // started and finished
  // Each step of three is one phase of the load. With before at 3, say, entries 3 to 5 belong to
  // the start and 6 to 8 to the finish.
  for (std::size_t i = before; i < scripts.size(); i += 3) {
    EXPECT_EQ(scripts[i], ostrum::font_fix_script());
    EXPECT_EQ(scripts[i + 1], ostrum::toolbar_hide_script());
    EXPECT_EQ(scripts[i + 2], ostrum::window_chrome_script());
  }
}

TEST_F(ServiceWindow, TitleBarActionsAreCancelledAndPerformed) {
  ASSERT_TRUE(page()->navigate_as_page("https://www.ostrum.com/tessera"));
  const std::string chrome = "https://www.ostrum.com/__ostrum_win_chrome__/";

  // The page asks for an action by navigating to a marker address. False means the navigation was
  // cancelled, so the page stays where it is; the effect on the window is checked after settle.
  // Asking for maximize a second time restores the window.
  EXPECT_FALSE(page()->navigate_as_page(chrome + "maximize"));
  app.desktop().settle();
  EXPECT_TRUE(main()->state().maximised);
  EXPECT_FALSE(page()->navigate_as_page(chrome + "maximize"));
  app.desktop().settle();
  EXPECT_FALSE(main()->state().maximised);

  EXPECT_FALSE(page()->navigate_as_page(chrome + "minimize"));
  app.desktop().settle();
  EXPECT_TRUE(main()->state().minimised);

  EXPECT_FALSE(page()->navigate_as_page(chrome + "close"));
  app.desktop().settle();
  EXPECT_FALSE(main()->state().visible);
  EXPECT_TRUE(app.desktop().running());

  // Refresh goes to the application page, not a reload of the current one.
  ASSERT_TRUE(page()->navigate_as_page("https://www.ostrum.com/tessera/doc/42"));
  EXPECT_FALSE(page()->navigate_as_page(chrome + "refresh"));
  app.desktop().settle();
  EXPECT_EQ(page()->current_url(), "https://www.ostrum.com/tessera");
  // Two maximize requests, minimize, close and refresh make five; the navigation that refresh
  // itself starts must not be cancelled.
  EXPECT_EQ(page()->cancelled().size(), 5u);
}

// Loading a page on the China host stores that host in settings.json, and refresh then stays on
// it. The page at /somewhere comes first because a refresh from the application page would end at
// the same address and prove nothing.
TEST_F(ServiceWindow, FollowsTheUserToTheOtherWebHost) {
  ASSERT_TRUE(page()->navigate_as_page("https://www.ostrum.com.cn/tessera"));
  app.desktop().settle();
  EXPECT_NE(app.read_file("settings.json")->find("\"ostrumHost\": \"www.ostrum.com.cn\""), std::string::npos);

  // Refresh now goes to the application page on the China host.
  ASSERT_TRUE(page()->navigate_as_page("https://www.ostrum.com.cn/somewhere"));
  app.desktop().settle();
  EXPECT_FALSE(page()->navigate_as_page("https://www.ostrum.com.cn/__ostrum_win_chrome__/refresh"));
  app.desktop().settle();
  EXPECT_EQ(page()->current_url(), "https://www.ostrum.com.cn/tessera");
}

TEST_F(ServiceWindow, PopupsNeverOpenASecondWindowAndOnlyAClickOpensOutside) {
  constexpr bool kTop = true, kFrame = false;
  struct Case {
    bool user_gesture;
    bool from_top_level;
    std::string url;
    std::string main_goes_to;  // "" when the main window stays
    bool opened_outside;
  };
  const std::vector<Case> cases = {
      // Service and company pages load in the main window, the top-level
      // page's script's sign-in pop-up as well as a click's.
      {true, kTop, "https://www.ostrum.com/signin", "https://www.ostrum.com/signin", false},
      {false, kTop, "https://www.ostrum.com/signin?scripted", "https://www.ostrum.com/signin?scripted",
       false},
      {true, kTop, "https://account.veltro.com.cn/login?x=1", "https://account.veltro.com.cn/login?x=1",
       false},
      {false, kTop, "https://account.veltro.com/login", "https://account.veltro.com/login", false},
      // A frame's, only for the user's click in it.
      {true, kFrame, "https://account.veltro.com/login?clicked", "https://account.veltro.com/login?clicked",
       false},
      {false, kFrame, "https://www.ostrum.com/elsewhere", "", false},
      {false, kFrame, "https://www.ostrum.com.cn/tessera", "", false},
      // The main window shows the service over https only.
      {true, kTop, "http://www.ostrum.com/tessera", "", false},
      {true, kTop, "file://www.ostrum.com/home/user/Downloads/page.html", "", false},
      {true, kTop, "app://localhost/offline.html", "", false},
      {true, kTop, "about:blank", "", false},
      {true, kTop, "about:blank#frame", "", false},
      // Outside addresses and the mail program: only for the user's click.
      {true, kTop, "https://example.org/help", "", true},
      {false, kTop, "https://example.org/help", "", false},
      {true, kFrame, "https://example.org/help", "", true},
      {false, kFrame, "https://example.org/help", "", false},
      {true, kTop, "http://example.org/", "", true},
      {false, kTop, "http://example.org/", "", false},
      {true, kTop, "mailto:support@example.org", "", true},
      {false, kTop, "mailto:support@example.org", "", false},
      {true, kTop, "file:///etc/passwd", "", false},
      {true, kTop, "javascript:alert(1)", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from_top_level ? "page " : "frame ") +
                 (c.user_gesture ? "click: " : "script: ") + c.url);
    auto opened_before = app.desktop().opened_urls().size();
    auto history_before = page()->history().size();
    page()->open_popup(c.url, c.user_gesture, c.from_top_level);
    app.desktop().settle();
    if (c.main_goes_to.empty()) {
      EXPECT_EQ(page()->history().size(), history_before);
    } else {
      EXPECT_EQ(page()->current_url(), c.main_goes_to);
    }
    EXPECT_EQ(app.desktop().opened_urls().size(), opened_before + (c.opened_outside ? 1 : 0));
    if (c.opened_outside) {
      EXPECT_EQ(app.desktop().opened_urls().back(), c.url);
    }
    EXPECT_EQ(app.desktop().window_labels(), std::vector<std::string>{"main"});
  }
  // Neither the frame's pop-up of the China host nor the plain-http one moved the stored host.
  EXPECT_EQ(app.read_file("settings.json")->find("www.ostrum.com.cn"), std::string::npos);
}

TEST_F(ServiceWindow, TitleBarPopUpsActOnlyForTheUsersClickOrTheTopLevelPage) {
  ASSERT_TRUE(page()->navigate_as_page("https://www.ostrum.com/tessera"));
  app.desktop().settle();
  const std::string close = "https://www.ostrum.com.cn/__ostrum_win_chrome__/close";
  struct Case {
    bool user_gesture;
    bool from_top_level;
    bool hides;
  };
  for (const auto& c : {Case{false, false, false}, Case{true, true, true}, Case{false, true, true},
                        Case{true, false, true}}) {
    SCOPED_TRACE(std::string(c.from_top_level ? "page " : "frame ") + (c.user_gesture ? "click" : "script"));
    ASSERT_TRUE(main()->show());
    app.desktop().settle();
    auto history_before = page()->history().size();
    page()->open_popup(close, c.user_gesture, c.from_top_level);
    app.desktop().settle();
    EXPECT_EQ(main()->state().visible, !c.hides);
    EXPECT_EQ(page()->history().size(), history_before);
  }
  EXPECT_EQ(app.read_file("settings.json")->find("www.ostrum.com.cn"), std::string::npos);
}

TEST_F(ServiceWindow, TrayRefreshNavigatesToTheApplicationPage) {
  ASSERT_TRUE(page()->navigate_as_page("https://www.ostrum.com/other"));
  app.desktop().on_ui([&] { (void)app.app().emit("tray:action", "refresh"); });
  app.desktop().settle();
  EXPECT_EQ(page()->current_url(), "https://www.ostrum.com/tessera");
}

// The way back is taken 200 ms after the bare root has loaded, and depends on a sign-in cookie.
// Signed out, the full 200 ms pass without a move; signed in, the page is still there at 199 ms
// and has moved one millisecond later.
TEST_F(ServiceWindow, TheBareServiceRootLeadsBackToTheAppPageOnlyWhenSignedIn) {
  using namespace std::chrono_literals;
  app.desktop().run_for(50ms);  // the start-up restore has opened the app page
  ASSERT_EQ(page()->current_url(), "https://www.ostrum.com/tessera");
  ASSERT_TRUE(page()->navigate_as_page("https://www.ostrum.com/"));
  app.desktop().run_for(200ms);
  EXPECT_EQ(page()->current_url(), "https://www.ostrum.com/");  // signed out: stays

  shell::Cookie token;
  token.name = "X-VELTRO-WEBAUTH-TOKEN";
  token.value = "t";
  token.domain = ".ostrum.com";
  token.path = "/";
  page()->put_cookie(token);
  ASSERT_TRUE(page()->navigate_as_page("https://www.ostrum.com/"));
  app.desktop().run_for(199ms);
  EXPECT_EQ(page()->current_url(), "https://www.ostrum.com/");
  app.desktop().run_for(1ms);
  EXPECT_EQ(page()->current_url(), "https://www.ostrum.com/tessera");
}

TEST_F(ServiceWindow, ASecondStartShowsAndFocusesTheHiddenWindow) {
  EXPECT_FALSE(main()->request_close());  // hidden to the tray, still running
  app.desktop().settle();
  ASSERT_FALSE(main()->state().visible);
  app.desktop().second_instance({"/usr/bin/veltro-tessera"}, "/");
  app.desktop().settle();
  EXPECT_TRUE(main()->state().visible);
  EXPECT_TRUE(main()->state().focused);
  EXPECT_EQ(app.desktop().window_labels(), std::vector<std::string>{"main"});
}

struct ActionCase {
  std::string url;
  std::optional<ostrum::ChromeAction> action;
};

// GoogleTest finds this by argument-dependent lookup and prints the URL of a failing case instead
// of the struct's raw bytes.
void PrintTo(const ActionCase& c, std::ostream* os) {
  *os << c.url;
}

class ChromeActionPaths : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ChromeActionPaths, Parse) {
  auto url = shell::Url::parse(GetParam().url);
  ASSERT_TRUE(url);
  EXPECT_EQ(ostrum::parse_chrome_action(*url), GetParam().action);
}

using ostrum::ChromeAction;
// The marker must be a whole path segment, at whatever depth, and the segment right after it must
// match an action name exactly. /a/b/__ostrum_win_chrome__/minimize gives minimize, and what
// follows the name is ignored. Close and closed do not match, a double slash puts an empty segment
// in between, a marker in the query or fragment is not part of the path, and %5F is not decoded to
// an underscore. Scheme and host play no part.
INSTANTIATE_TEST_SUITE_P(
    Table, ChromeActionPaths,
    ::testing::Values(
        ActionCase{"https://www.ostrum.com/__ostrum_win_chrome__/close", ChromeAction::close},
        ActionCase{"https://h.example/__ostrum_win_chrome__/refresh?x=1#y", ChromeAction::refresh},
        ActionCase{"https://h.example/a/b/__ostrum_win_chrome__/minimize", ChromeAction::minimize},
        ActionCase{"https://h.example/__ostrum_win_chrome__/maximize/more/parts", ChromeAction::maximize},
        ActionCase{"app://localhost/__ostrum_win_chrome__/close", ChromeAction::close},
        ActionCase{"https://h.example/__ostrum_win_chrome__/Close", std::nullopt},
        ActionCase{"https://h.example/__ostrum_win_chrome__/closed", std::nullopt},
        ActionCase{"https://h.example/__ostrum_win_chrome__/", std::nullopt},
        ActionCase{"https://h.example/__ostrum_win_chrome__//close", std::nullopt},
        ActionCase{"https://h.example/__ostrum_win_chrome__", std::nullopt},
        ActionCase{"https://h.example/x?/__ostrum_win_chrome__/close", std::nullopt},
        ActionCase{"https://h.example/x#/__ostrum_win_chrome__/close", std::nullopt},
        ActionCase{"https://h.example/%5F_ostrum_win_chrome__/close", std::nullopt}));

}  // namespace
}  // namespace veltro::test
