// The program on the Win32 desktop with the stand-in web engine: the session
// kept across the engine (restore before the first navigation, capture, sign
// out) and downloads, seen in the files the program writes and in what it
// asked of the engine.

#include <shlobj.h>

#include <algorithm>

#include "ostrum/main_window.hpp"
#include "ostrum/page_hooks.hpp"
#include "ostrum/session/cookie_file.hpp"
#include "test_app.hpp"
#include "win32_harness.hpp"

namespace veltro::test {
namespace {

namespace fs = std::filesystem;
using shell::win32::testing::standin_count;
using shell::win32::testing::standin_lines;
using shell::win32::testing::Win32Harness;

constexpr const char* kAppPage = "https://www.ostrum.com/tessera";

// Two cookies under different domains. The tests look for one engine log line for each, made up of
// its name, domain and path, so a change here has to be made there too.
const std::string kSignedIn =
    R"([{"url":"","name":"X-VELTRO-WEBAUTH-TOKEN","value":"token-1","domain":".veltro.com","path":"/",)"
    R"("secure":true,"httpOnly":true,"expirationDate":4102444800,"sameSite":"lax"},)"
    R"({"url":"","name":"prefs","value":"dark","domain":".ostrum.com","path":"/",)"
    R"("secure":true,"httpOnly":false,"expirationDate":4102444800,"sameSite":"lax"}])";

// Empty when the system can't name the folder.
fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) out = path;
  // The buffer has to be freed whether or not the call succeeded; null is allowed.
  CoTaskMemFree(path);
  return out;
}

// A missing file reads as empty text, so a wait can ask for the content before the program has
// written it.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Index of the first line that equals `line` as a whole, or -1. In the lines a, b, b the position
// of b is 1.
std::ptrdiff_t position(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// Whether the page at `url` has finished loading: the engine completed the
// navigation that last started there.
bool loaded(const std::string& url) {
  auto lines = standin_lines();
  // Searched from the end to find the latest start. After "starting, completed, starting" for one
  // address the page counts as not loaded until another completion follows.
  auto started = std::find(lines.rbegin(), lines.rend(), "navigation-starting " + url);
  // In reverse order, the range from rbegin to `started` holds just the lines logged after that
  // start.
  return started != lines.rend() && std::any_of(lines.rbegin(), started, [](const std::string& l) {
           return l.starts_with("navigation-completed");
         });
}

// The whole program, as its entry runs it, in this process.
class Program {
 public:
  // Starts from an empty data folder, so no session from an earlier test is carried over. The
  // cookies have to be on disk before the start, because the program restores them while it sets
  // up.
  explicit Program(std::optional<std::string> cookies_json = std::nullopt)
      : data_(known_folder(FOLDERID_RoamingAppData) / kIdentifier) {
    fs::remove_all(data_);
    if (cookies_json) {
      fs::create_directories(data_);
      TestApp::write_file(data_ / "cookies.json", *cookies_json);
    }
    harness_.start([this] { return entry(harness_.backend(), &offline_app_context, err_); });
    app_ = harness_.app();
    // A constructor can't use the ASSERT macros, so a program that ended early is reported by an
    // exception with its own error text.
    if (!app_.valid()) throw std::runtime_error("the program ended in setup: " + err_.str());
  }

  const fs::path& data() const { return data_; }
  bool wait_until(const std::function<bool()>& done) { return harness_.wait_until(done); }
  bool wait_log(const std::string& line, long times = 1) {
    return wait_until([&] { return standin_count(line) >= times; });
  }
  std::string file(const std::string& name) const { return read(data_ / name); }
  shell::App& app() { return app_; }
  // The desktop's request to end: the program saves the session first.
  std::optional<int> quit() {
    app_.exit(0);
    return harness_.wait_exit();
  }
  std::optional<int> wait_exit() { return harness_.wait_exit(); }

 private:
  fs::path data_;
  // Declared before harness_ and so destroyed after it, since the entry that runs in the harness
  // writes to this stream.
  std::ostringstream err_;
  Win32Harness harness_;
  shell::App app_;
};

TEST(Win32Program, GivesTheEngineItsDataFolderIdentityAndPageScripts) {
  Program p;
  ASSERT_TRUE(p.wait_log(std::string("navigation-starting ") + kAppPage));
  auto log = standin_lines();
  EXPECT_EQ(log.front(), "environment " + (p.data() / "webview").string());
  EXPECT_GE(position(log, "user-agent " + std::string(ostrum::kUserAgent)), 0);
  EXPECT_GE(position(log, "background 255 255 255 255"), 0);
  // In this order; the engine runs them in every frame, so the title bar's
  // script keeps out of frames by itself.
  auto scripts = shell::win32::testing::standin_text(standin_scripts);
  std::vector<std::string> added;
  for (size_t at = 0; at < scripts.size();) {
    size_t end = scripts.find('\0', at);
    if (end == std::string::npos) end = scripts.size();
    added.push_back(scripts.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], ostrum::font_fix_script());
  EXPECT_EQ(added[1], ostrum::toolbar_hide_script());
  EXPECT_NE(added[2].find(ostrum::window_chrome_script()), std::string::npos);
  EXPECT_EQ(p.quit(), 0);
}

TEST(Win32Program, RestoresTheSignInBeforeTheFirstNavigationAndKeepsWhatThePageChanges) {
  Program p(kSignedIn);
  ASSERT_TRUE(p.wait_until([] { return loaded(kAppPage); }));
  auto log = standin_lines();
  // "navigate" logs what the program asked for, "navigation-starting" what the engine then did;
  // the cookies have to come before the request.
  auto navigation = position(log, std::string("navigate ") + kAppPage);
  ASSERT_GE(navigation, 0);
  for (const char* line :
       {"cookie-add X-VELTRO-WEBAUTH-TOKEN .veltro.com /", "cookie-add prefs .ostrum.com /"}) {
    auto at = position(log, line);
    // An absent line has position -1, which would pass the order check below, so presence is
    // checked first.
    EXPECT_GE(at, 0) << line;
    EXPECT_LT(at, navigation) << line;
  }
  EXPECT_LT(position(log, "get-cookies "), navigation) << "the sign-in is checked in the engine first";

  // The page renews the sign-in; its next finished load saves it.
  ASSERT_EQ(standin_page_set_cookie("X-VELTRO-WEBAUTH-TOKEN", "token-2"), 0);
  // A different address, so that loaded() can't be satisfied by the first load.
  const std::string again = std::string(kAppPage) + "?again";
  ASSERT_EQ(standin_page_navigate(again.c_str()), 0);
  ASSERT_TRUE(p.wait_until([&] { return p.file("cookies.json").find("token-2") != std::string::npos; }))
      << p.file("cookies.json");

  // What changed since is saved on the way out.
  ASSERT_TRUE(p.wait_until([&] { return loaded(again); }));
  ASSERT_EQ(standin_page_set_cookie("late", "1"), 0);
  // The engine has to hold the cookie before the program is asked to quit.
  ASSERT_TRUE(p.wait_log("cookie-add late www.ostrum.com /"));
  EXPECT_EQ(p.quit(), 0);
  auto saved = p.file("cookies.json");
  EXPECT_NE(saved.find(R"("late")"), std::string::npos) << saved;
  EXPECT_NE(saved.find("token-1"), std::string::npos) << "the restored sign-in stays";
}

// Every top-level window of this process, as Windows finds them at the end
// of the session.
std::vector<HWND> top_level_windows() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND hwnd, LPARAM into) {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid == GetCurrentProcessId()) reinterpret_cast<std::vector<HWND>*>(into)->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

TEST(Win32Program, TheEndOfTheWindowsSessionSavesWhatChangedAndEndsWith0) {
  Program p(kSignedIn);
  ASSERT_TRUE(p.wait_until([] { return loaded(kAppPage); }));
  ASSERT_EQ(standin_page_set_cookie("late", "1"), 0);
  ASSERT_TRUE(p.wait_log("cookie-add late www.ostrum.com /"));

  // As Windows signs the user out: every window is asked, then told.
  const auto windows = top_level_windows();
  ASSERT_FALSE(windows.empty());
  for (HWND hwnd : windows) {
    DWORD_PTR agreed = 0;
    ASSERT_NE(SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &agreed),
              0);
    EXPECT_TRUE(agreed) << "a window stood in the way";
  }
  for (HWND hwnd : windows) {
    SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000, nullptr);
  }
  EXPECT_EQ(p.wait_exit(), 0);
  auto saved = p.file("cookies.json");
  EXPECT_NE(saved.find(R"("late")"), std::string::npos) << saved;
  EXPECT_NE(saved.find("token-1"), std::string::npos) << saved;
}

TEST(Win32Program, SignOutClearsTheEngineAndTheFileAndReturnsToTheAppPage) {
  Program p(kSignedIn);
  ASSERT_TRUE(p.wait_log(std::string("navigation-starting ") + kAppPage));
  // Sends the sign-out action as an event from the main thread, without going through a menu. The
  // lambda keeps its own copy of the app.
  auto posted =
      p.app().run_on_main_thread([a = p.app()] { (void)a.emit("tray:action", std::string("sign-out")); });
  ASSERT_TRUE(posted.ok());
  // Signed out means an empty list in the file, not a missing file.
  ASSERT_TRUE(p.wait_until([&] { return p.file("cookies.json") == "[]"; }));
  // The first request for the app page came from the start, so the second is the return after
  // signing out.
  ASSERT_TRUE(p.wait_log(std::string("navigate ") + kAppPage, 2));
  auto log = standin_lines();
  auto cleared = std::find_if(log.begin(), log.end(),
                              [](const auto& l) { return l.starts_with("clear-browsing-data"); });
  auto back = std::find(log.rbegin(), log.rend(), std::string("navigate ") + kAppPage);
  ASSERT_NE(cleared, log.end());
  // base() points one past the last navigation. With the clearing at index 5 and that navigation
  // at 8 it compares 5 with 9; without any navigation it would be the beginning, and the check
  // would fail.
  EXPECT_LT(cleared, back.base()) << "cleared before the app page is loaded again";
  for (const char* line :
       {"cookie-delete X-VELTRO-WEBAUTH-TOKEN .veltro.com /", "cookie-delete prefs .ostrum.com /"}) {
    EXPECT_GE(position(log, line), 0) << line;
  }
  EXPECT_EQ(p.quit(), 0);
  // Quitting saves the session once more, and that save mustn't bring the cookies back.
  EXPECT_EQ(p.file("cookies.json"), "[]");
}

TEST(Win32Program, ASignOutWhoseClearingNeverCompletesStillEmptiesTheFileReturnsAndShowsTheWindow) {
  Program p(kSignedIn);
  ASSERT_TRUE(p.wait_until([] { return loaded(kAppPage); }));
  auto window = p.app().get_window("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->hide().ok());
  ASSERT_TRUE(p.wait_until([&] { return window->is_visible().value_or(true) == false; }));
  ASSERT_EQ(standin_fault("clear-hang"), 0);
  auto posted =
      p.app().run_on_main_thread([a = p.app()] { (void)a.emit("tray:action", std::string("sign-out")); });
  ASSERT_TRUE(posted.ok());
  ASSERT_TRUE(p.wait_log("never-answered clear-browsing-data all"));

  // Past the host's bound on clearing (15 s).
  auto* clock = dynamic_cast<shell::RealClock*>(p.app().clock().get());
  ASSERT_NE(clock, nullptr);
  clock->advance(std::chrono::seconds(16));
  ASSERT_TRUE(p.wait_until([&] { return p.file("cookies.json") == "[]"; }));
  ASSERT_TRUE(p.wait_log(std::string("navigate ") + kAppPage, 2));
  EXPECT_TRUE(p.wait_until([&] { return window->is_visible().value_or(false); }));
  EXPECT_FALSE(ostrum::session_state(p.app())->persistence_suspended.load());
  ASSERT_EQ(standin_fault(nullptr), 0);
  EXPECT_EQ(p.quit(), 0);
}

TEST(Win32Program, DownloadsLandInDownloadsUnderANewNameAndAFailureWritesNothing) {
  const fs::path downloads = known_folder(FOLDERID_Downloads);
  // With an empty path the removals below would act on the current folder.
  ASSERT_FALSE(downloads.empty());
  // Files left from an earlier run would shift the numbering: the first download would already
  // become "report (1).pdf".
  for (const char* name : {"report.pdf", "report (1).pdf", "broken.zip"}) fs::remove(downloads / name);
  Program p;
  ASSERT_TRUE(p.wait_log(std::string("navigation-starting ") + kAppPage));

  const std::string url = "https://www.ostrum.com/files/report.pdf";
  // The same address and file name twice; only the content tells the two downloads apart.
  for (const std::string body : {"first", "second"}) {
    standin_serve(url.c_str(), "report.pdf", body.data(), body.size());
    ASSERT_EQ(standin_page_download(url.c_str(), 0), 0);
    ASSERT_TRUE(p.wait_until([&] {
      // Waits for the whole content, so neither a missing nor a half-written file ends the wait.
      return read(downloads / (body == "first" ? "report.pdf" : "report (1).pdf")) == body;
    })) << body;
  }
  const std::string broken = "https://www.ostrum.com/files/broken.zip";
  standin_serve(broken.c_str(), "broken.zip", "x", 1);
  // The last argument is 1 here and 0 above; with 1 the engine logs the download as interrupted.
  ASSERT_EQ(standin_page_download(broken.c_str(), 1), 0);
  ASSERT_TRUE(p.wait_until([&] {
    auto log = standin_lines();
    return std::any_of(log.begin(), log.end(),
                       [](const std::string& l) { return l.starts_with("download-interrupted"); });
  }));
  EXPECT_FALSE(fs::exists(downloads / "broken.zip"));
  // The second download took a new name and left the first file as it was.
  EXPECT_EQ(read(downloads / "report.pdf"), "first");
  EXPECT_EQ(p.quit(), 0);
}

}  // namespace
}  // namespace veltro::test
