// Staying signed in: restore at start, capture while running and on the way
// out, and sign-out, on the whole program with a fake clock.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <map>

#include "ostrum/session/cookie_file.hpp"
#include "test_app.hpp"
#include "tray/state.hpp"

namespace veltro::test {
namespace {

using namespace std::chrono_literals;
using shell::headless::CookieStep;

// Checks how sign-in cookies travel between cookies.json and the simulated web view while a fake
// clock stands in for time. A test may seed the file, calls start, and moves the clock with
// run_for. The first restore attempt comes at 50 ms; then the service page opens or the attempt is
// repeated. After that, cookies flow back to the file through a five-second poll, a finished
// service page load or the first exit request, and sign-out empties both sides. Results are read
// from the file, the web view and the [cookies] lines on stderr.
constexpr const char* kAppPage = "https://www.ostrum.com/tessera";
constexpr std::int64_t kNow = 1797249600;  // the desktop's start time
// 180 * 86400 seconds: the lifetime given to a cookie whose stored expiry is past or zero, and to
// one captured without an expiry.
constexpr std::int64_t k180Days = 15552000;

// Builds one entry of cookies.json as text. The arguments are pasted in unescaped, so a quote or
// backslash in them would break the JSON.
std::string stored(const std::string& name, const std::string& domain, std::int64_t expiry,
                   const std::string& value = "v") {
  return R"({"url":"","name":")" + name + R"(","value":")" + value + R"(","domain":")" + domain +
         R"(","path":"/","secure":true,"httpOnly":true,"expirationDate":)" + std::to_string(expiry) +
         R"(,"sameSite":"lax"})";
}

// Leaves the expiry unset, which makes a session cookie; a capture has to supply an end date for
// it.
shell::Cookie cookie(const std::string& name, const std::string& domain, const std::string& value = "v") {
  shell::Cookie c;
  c.name = name;
  c.value = value;
  c.domain = domain;
  c.path = "/";
  return c;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

long count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// Which file on the disk the name stands for: a replaced file gets a new one.
std::uint64_t file_id(const std::filesystem::path& p) {
#ifdef _WIN32
  // Asks for attributes only and shares everything, so this look at the file does not get in the
  // way of the program replacing it.
  HANDLE h =
      CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != FALSE;
  CloseHandle(h);
  // The index comes in two 32-bit halves. The high one is widened before the shift: high 1 and low
  // 2 give 4294967298. Zero stands for a file that could not be looked at.
  return ok ? std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow : 0;
#else
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
#endif
}

// Builds no program in SetUp: each test calls start with the options it needs. The helpers
// dereference app_, so none of them may be used before that call; TearDown checks for a missing
// program itself.
class Session : public ::testing::Test {
 protected:
  // A repeated call builds the new program before the old one is destroyed, as the right side of
  // the assignment is evaluated first.
  void start(StartOptions options = {}) { app_ = std::make_unique<TestApp>(std::move(options)); }
  TestApp& app() { return *app_; }
  shell::headless::Desktop& desktop() { return app_->desktop(); }
  std::shared_ptr<shell::headless::SimWebView> page() { return desktop().window("main")->sim_webview(); }
  // Other parts, such as the updater, write to stderr as well; filtering by prefix lets tests
  // compare whole lists.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& l : app_->stderr_lines()) {
      if (l.starts_with("[cookies]")) out.push_back(l);
    }
    return out;
  }
  void TearDown() override {
    if (app_) {
      EXPECT_EQ(desktop().thread_failures(), std::vector<std::string>{});
    }
  }

  std::unique_ptr<TestApp> app_;
};

TEST_F(Session, WithoutStoredCookiesOpensTheServiceAfterOneAttempt) {
  start();
  // The attempt is due at exactly 50 ms. Finding nothing stored is final: there is no retry and no
  // 300 ms pause before the service opens.
  desktop().run_for(49ms);
  EXPECT_EQ(page()->history().size(), 1u);  // still the packaged page
  desktop().run_for(1ms);
  EXPECT_EQ(lines(), std::vector<std::string>{"[cookies] no persisted cookies"});
  EXPECT_EQ(page()->current_url(), kAppPage);
}

TEST_F(Session, RestoresCookiesWithoutSignInSkippingTheCheck) {
  start({.cookies_json = "[" + stored("prefs", ".ostrum.com", kNow + 1000) + "]"});
  desktop().run_for(50ms);
  EXPECT_EQ(lines(), (std::vector<std::string>{"[cookies] applied 1 cookies from disk",
                                               "[cookies] restored persisted Veltro cookies"}));
  EXPECT_NE(page()->current_url(), kAppPage);  // the 300 ms pause
  desktop().run_for(300ms);
  EXPECT_EQ(page()->current_url(), kAppPage);
  auto store = page()->cookie_store();
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store[0].domain, ".ostrum.com");
  EXPECT_EQ(shell::unix_seconds(*store[0].expires), kNow + 1000);
  EXPECT_EQ(store[0].same_site, shell::SameSite::lax);
}

TEST_F(Session, ExpiredCookiesComeBackWith180DaysAndEmptyNamesAreSkipped) {
  start({.cookies_json = "[" + stored("X-VELTRO-WEBAUTH-TOKEN", "veltro.com", kNow - 5) + "," +
                         stored("zero", ".ostrum.com", 0) + "," + stored("", ".ostrum.com", kNow + 7) + "]"});
  // 50 ms to the attempt plus the 300 ms pause is 350 ms, so at 400 ms the service page is open.
  desktop().run_for(400ms);
  EXPECT_TRUE(contains(lines(), "[cookies] applied 2 cookies from disk"));
  EXPECT_EQ(page()->current_url(), kAppPage);
  for (const auto& c : page()->cookie_store()) {
    // The stored times are past or zero and become kNow + 15552000 = 1812801600; the milliseconds
    // elapsed do not reach the next whole second.
    EXPECT_EQ(shell::unix_seconds(*c.expires), kNow + k180Days) << c.name;
  }
  // A host-only cookie of a registrable domain becomes a domain cookie.
  EXPECT_EQ(page()->cookie_store()[0].domain, ".veltro.com");
}

TEST_F(Session, BeforeTheEpochExpiriesUpToZeroBecome180Days) {
  StartOptions options{.cookies_json = "[" + stored("a", ".ostrum.com", -200) + "," +
                                       stored("b", ".ostrum.com", 0) + "," + stored("c", ".ostrum.com", 50) +
                                       "]"};
  // With the clock at -100, the expiry 0 of b still lies ahead yet counts as none, while the 50 of
  // c is kept. The 180 days run from 0 and not from -100: 15552000, not 15551900.
  options.desktop.start_time = shell::TimePoint(-100s);
  start(std::move(options));
  desktop().run_for(400ms);
  ASSERT_TRUE(contains(lines(), "[cookies] applied 3 cookies from disk"));
  std::map<std::string, std::int64_t> expiries;
  for (const auto& c : page()->cookie_store()) expiries[c.name] = shell::unix_seconds(*c.expires);
  EXPECT_EQ(expiries, (std::map<std::string, std::int64_t>{{"a", k180Days}, {"b", k180Days}, {"c", 50}}));
}

TEST_F(Session, SignInCookiesTheEngineRefusesAreRetriedThenTheServiceOpensAnyway) {
  StartOptions options{.cookies_json =
                           "[" + stored("X-VELTRO-DS-WEB-SESSION-TOKEN", ".ostrum.com", kNow + 99) + "]"};
  start(std::move(options));
  // Set after start, but no fake time has been run yet, so it is in force before the first attempt
  // at 50 ms.
  page()->reject_cookie("X-VELTRO-DS-WEB-SESSION-TOKEN");
  desktop().run_for(31349ms);
  // The tenth failed check falls at exactly 31350 ms. One millisecond earlier there are nine and
  // the service is still held back; the tenth ends the restore and opens the page without the
  // sign-in.
  EXPECT_EQ(count(lines(), "[cookies] restore retry: auth cookies missing in webview after restore"), 9);
  EXPECT_NE(page()->current_url(), kAppPage);
  desktop().run_for(1ms);
  EXPECT_EQ(count(lines(), "[cookies] restore retry: auth cookies missing in webview after restore"), 10);
  EXPECT_EQ(page()->current_url(), kAppPage);
}

TEST_F(Session, PartialFailureRestoresWhatWorkedWithOneSummaryLine) {
  start({.cookies_json =
             "[" + stored("a", ".ostrum.com", kNow + 9) + "," + stored("b", ".ostrum.com", kNow + 9) + "]"});
  // The failure is bound to cookie b, so a still arrives: one applied, one failed, and the attempt
  // counts as a successful restore.
  page()->fail_cookie_step(CookieStep::set_same_site, "E_INVALIDARG", "b");
  desktop().run_for(50ms);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "[cookies] webview2 applied 1, 1 failed (e.g. SetSameSite b: E_INVALIDARG)",
                "[cookies] applied 1 cookies from disk", "[cookies] restored persisted Veltro cookies"}));
}

TEST_F(Session, ACookieManagerThatCannotBeReachedFailsEachAttempt) {
  start({.cookies_json = "[" + stored("a", ".ostrum.com", kNow + 9) + "]"});
  page()->fail_cookie_step(CookieStep::cookie_manager, "E_NOINTERFACE");
  desktop().run_for(100ms + 50ms);
  EXPECT_EQ(count(lines(), "[cookies] restore retry: CookieManager: E_NOINTERFACE"), 2);
}

TEST_F(Session, PollWritesServiceCookiesOnlyWhenTheSetChanges) {
  start();
  desktop().run_for(50ms);
  auto path = app().data_dir() / "cookies.json";
  page()->put_cookie(cookie("X-VELTRO-WEBAUTH-TOKEN", "ostrum.com", "t1"));
  page()->put_cookie(cookie("tracking", ".example.org"));
  page()->put_cookie(cookie("lang", "www.ostrum.com.cn"));
  desktop().run_for(5s);
  auto first = ostrum::load_stored_cookies(path);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].domain, ".ostrum.com");
  EXPECT_EQ((*first)[0].url, "https://ostrum.com/");
  // A session cookie is given 180 days from the poll, whose time is cut to whole seconds: kNow + 5
  // + 15552000 = 1812801605.
  EXPECT_EQ((*first)[0].expiration_date, kNow + 5 + k180Days);  // first poll at 5.05 s
  EXPECT_EQ((*first)[1].domain, "www.ostrum.com.cn");
  const auto written = file_id(path);

  desktop().run_for(5s);  // same set, later expiry for the session cookies
  // The later expiry alone does not count as a change. File identity shows that nothing was
  // written, which equal content would not.
  EXPECT_EQ(file_id(path), written);

  page()->put_cookie(cookie("X-VELTRO-WEBAUTH-TOKEN", "ostrum.com", "t2"));
  desktop().run_for(5s);
  EXPECT_NE(file_id(path), written);
  EXPECT_EQ(ostrum::load_stored_cookies(path)->at(0).value, "t2");
}

// Listing goes through the engine's network process: ticks list only once
// the cookies changed, and a change is still saved at the next tick.
TEST_F(Session, ThePollListsOnlyAfterTheCookiesChanged) {
  start();
  desktop().run_for(50ms);
  auto path = app().data_dir() / "cookies.json";
  page()->put_cookie(cookie("X-VELTRO-WEBAUTH-TOKEN", "ostrum.com", "t1"));
  desktop().run_for(5s);
  ASSERT_EQ(ostrum::load_stored_cookies(path)->at(0).value, "t1");
  const int listed = page()->listings();

  desktop().run_for(20s);
  EXPECT_EQ(page()->listings(), listed);

  page()->put_cookie(cookie("X-VELTRO-WEBAUTH-TOKEN", "ostrum.com", "t2"));
  desktop().run_for(5s);
  EXPECT_EQ(ostrum::load_stored_cookies(path)->at(0).value, "t2");
  EXPECT_EQ(page()->listings(), listed + 1);
}

// JSON holds only UTF-8: a cookie that is not is left out, named once, and
// the rest of the sign-in is still saved.
TEST_F(Session, ACookieThatIsNotUtf8IsLeftOutAndTheOthersAreSaved) {
  start();
  desktop().run_for(50ms);
  page()->put_cookie(cookie("X-VELTRO-WEBAUTH-TOKEN", "ostrum.com", "t1"));
  // The literal is split because a hex escape takes in all the hex digits after it: \xfe followed
  // directly by b would be read as one escape.
  page()->put_cookie(cookie("prefs", "www.ostrum.com",
                            "a\xff\xfe"
                            "b"));
  page()->put_cookie(cookie("bad\x1b[2J\xc3", "www.ostrum.com", "v"));
  // Time for three polls, yet each cookie left out must be named once.
  desktop().run_for(15s);
  auto saved = ostrum::load_stored_cookies(app().data_dir() / "cookies.json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].name, "X-VELTRO-WEBAUTH-TOKEN");
  std::vector<std::string> left_out;
  for (const auto& l : lines()) {
    if (l.starts_with("[cookies] left out")) left_out.push_back(l);
  }
  // The name is made printable for the log: the escape byte appears as the characters \x1b and the
  // stray last byte as the replacement character.
  EXPECT_EQ(left_out,
            (std::vector<std::string>{"[cookies] left out cookie prefs: not valid UTF-8",
                                      "[cookies] left out cookie bad\\x1b[2J\uFFFD: not valid UTF-8"}));
}

TEST_F(Session, AWebViewWithoutTheSignInLeavesTheSignedInFileAlone) {
  const std::string file = "[" + stored("X-VELTRO-WEBAUTH-TOKEN", ".ostrum.com", kNow + 999) + "]";
  start({.cookies_json = file});
  page()->reject_cookie("X-VELTRO-WEBAUTH-TOKEN");  // the sign-in never makes it into the view
  desktop().run_for(31350ms);
  ASSERT_EQ(page()->current_url(), kAppPage);
  // A new cookie gives the poll something to save. With no sign-in cookie in the web view, writing
  // would replace the stored sign-in with lang alone.
  page()->put_cookie(cookie("lang", ".ostrum.com"));
  desktop().run_for(5s);
  EXPECT_EQ(app().read_file("cookies.json"), file);

  // Signed in again: changes are written.
  page()->put_cookie(cookie("X-VELTRO-WEBAUTH-TOKEN", ".ostrum.com", "fresh"));
  desktop().run_for(5s);
  auto saved = ostrum::load_stored_cookies(app().data_dir() / "cookies.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);
}

// A finished load of a service page, while signed in, saves the cookies at
// once, without waiting for the poll.
TEST_F(Session, AFinishedServicePageLoadSavesTheSignInAtOnce) {
  const struct {
    const char* what;
    std::string page;
    std::vector<shell::Cookie> store;
    std::optional<std::string> saved;  // the token in cookies.json afterwards
  } cases[] = {
      {"signed in",
       "https://www.ostrum.com/tessera/inbox",
       {cookie("X-VELTRO-WEBAUTH-TOKEN", ".ostrum.com", "fresh"), cookie("lang", ".ostrum.com")},
       "fresh"},
      {"signed in on the China host",
       "https://www.ostrum.com.cn/tessera",
       {cookie("X-VELTRO-DS-WEB-SESSION-TOKEN", ".ostrum.com.cn", "cn")},
       "cn"},
      {"signed out", "https://www.ostrum.com/tessera", {cookie("lang", ".ostrum.com")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    desktop().run_for(50ms);  // nothing to restore; the service page is open
    ASSERT_FALSE(app().read_file("cookies.json"));
    // Put in after the service page has opened, so the navigation below, and not the start-up
    // load, does the saving.
    for (const auto& k : c.store) page()->put_cookie(k);
    ASSERT_TRUE(page()->navigate_as_page(c.page));
    desktop().settle();  // no time passes: the poll is seconds away
    auto saved = ostrum::load_stored_cookies(app().data_dir() / "cookies.json");
    if (!c.saved) {
      EXPECT_FALSE(saved);
      continue;
    }
    ASSERT_TRUE(saved);
    auto it = std::find_if(saved->begin(), saved->end(),
                           [](const ostrum::StoredCookie& k) { return ostrum::is_auth_cookie_name(k.name); });
    ASSERT_NE(it, saved->end());
    EXPECT_EQ(it->value, *c.saved);
    EXPECT_EQ(saved->size(), c.store.size());
  }
}

// While "exit-persist" saves (its listing is slow here), a second exit
// request is not held back.
TEST_F(Session, ASecondExitRequestDuringTheSavePassesAtOnce) {
  start();
  desktop().run_for(50ms);
  page()->put_cookie(cookie("X-VELTRO-WEBAUTH-TOKEN", ".ostrum.com", "bye"));
  // The save has to list the cookies, so a 10 s listing keeps exit-persist busy at the 1 s mark.
  page()->delay_listings(10s);
  desktop().request_exit();
  desktop().run_for(1s);
  ASSERT_TRUE(desktop().running());
  ASSERT_EQ(desktop().spawned_threads().back(), "exit-persist");
  desktop().request_exit();
  EXPECT_EQ(desktop().wait_exit(), 0);  // with no fake time passing
  EXPECT_EQ(count(desktop().spawned_threads(), "exit-persist"), 1);
}

// Once the program has begun to quit, the poll ends (within one interval)
// and writes no more.
TEST_F(Session, ThePollEndsOnceQuittingHasBegun) {
  start();
  desktop().run_for(50ms);
  page()->put_cookie(cookie("X-VELTRO-WEBAUTH-TOKEN", ".ostrum.com", "t1"));
  desktop().run_for(5s);
  ASSERT_EQ(ostrum::load_stored_cookies(app().data_dir() / "cookies.json")->at(0).value, "t1");

  // Counted before the flag is set, so the drop by one can be put down to the poll thread.
  const int threads = desktop().clock().counted_threads();
  tray::quitting_flag(desktop().app())->value.store(true);
  // Changed after the flag is set: a poll still at work would save t2 within 5 s.
  page()->put_cookie(cookie("X-VELTRO-WEBAUTH-TOKEN", ".ostrum.com", "t2"));
  desktop().run_for(5s);
  EXPECT_EQ(desktop().clock().counted_threads(), threads - 1);  // the poll thread is gone
  desktop().run_for(20s);
  EXPECT_EQ(ostrum::load_stored_cookies(app().data_dir() / "cookies.json")->at(0).value, "t1");
}

TEST_F(Session, TheFirstExitRequestWaitsForTheCookiesAndEndsWithZero) {
  start();
  desktop().run_for(50ms);
  page()->put_cookie(cookie("X-VELTRO-WEBAUTH-TOKEN", ".veltro.com", "bye"));
  // Requested with no time run after the cookie was set, so the poll cannot have saved it.
  desktop().request_exit();
  EXPECT_EQ(desktop().wait_exit(), 0);
  auto saved = ostrum::load_stored_cookies(app().data_dir() / "cookies.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at(0).value, "bye");
  EXPECT_EQ(desktop().spawned_threads().back(), "exit-persist");
}

TEST_F(Session, SignOutEmptiesTheFileAndTheWebViewAndShowsTheWindow) {
  // startMinimised keeps the window hidden through start-up, so its being visible at the end is
  // the work of sign-out.
  start({.settings_json =
             R"({"opacity":1.0,"alwaysOnTop":false,"startMinimised":true,"ostrumHost":"www.ostrum.com"})",
         .cookies_json = "[" + stored("X-VELTRO-WEBAUTH-TOKEN", ".ostrum.com", kNow + 999) + "]"});
  desktop().run_for(400ms);
  ASSERT_FALSE(desktop().window("main")->state().visible);
  page()->put_cookie(cookie("other", ".example.org"));
  page()->put_cookie(cookie("keep-going", ".veltro.com"));
  // One failed delete must not stop the sign-out: the token outlives its own delete, and clearing
  // the browsing data removes it along with the .example.org cookie.
  page()->fail_delete("X-VELTRO-WEBAUTH-TOKEN", "E_FAIL");

  desktop().on_ui([&] { (void)desktop().app().emit("tray:action", "sign-out"); });
  desktop().settle();
  // The file is already empty before the clock moves, ahead of the checks on the web view.
  EXPECT_EQ(app().read_file("cookies.json"), "[]");
  // Gone until the application page, loaded again, records its host.
  EXPECT_EQ(app().read_file("settings.json")->find("ostrumHost"), std::string::npos);
  desktop().run_for(50ms);
  EXPECT_TRUE(contains(lines(), "[cookies] delete failed: E_FAIL"));
  EXPECT_EQ(page()->cookie_store().size(), 0u);  // the rest went with the browsing data
  EXPECT_EQ(page()->browsing_data_clears(), 1);
  desktop().settle();
  EXPECT_EQ(page()->current_url(), kAppPage);
  EXPECT_TRUE(desktop().window("main")->state().visible);

  // The next capture has nothing signed in to keep.
  desktop().run_for(5s);
  EXPECT_EQ(app().read_file("cookies.json"), "[]");
}

}  // namespace
}  // namespace veltro::test
