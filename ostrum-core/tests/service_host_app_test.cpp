/*
 * Tests which of two service hosts the app opens and how that choice is remembered. The StartUrl
 * tests prepare settings and cookie files, and start() runs choose_start_url on them as a launch
 * would. The HostPreference tests work on a running app: record_service_host moves both the app
 * URL and the stored ostrumHost, while clear_host_preference removes only the stored value.
 * Settings exist in memory and on disk, so the checks look at either side, and mark_settings sets
 * the point from which settings_written reports a write.
 */
#include <gtest/gtest.h>

#include "os_text.hpp"
#include "ostrum/service.hpp"
#include "ostrum/service_host.hpp"
#include "ostrum/session/cookie_file.hpp"
#include "test_app.hpp"

namespace ostrum {
namespace {

using shell::json::Json;
using testing_support::AppFiles;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

// Builds a cookie file with one cookie. Domain and name are parameters because the cases show that
// both must fit before the cookie counts as a hint.
std::string sign_in_cookies(std::string domain, std::string name = "X-VELTRO-WEBAUTH-TOKEN") {
  StoredCookie c;
  c.name = std::move(name);
  c.value = "token";
  c.domain = std::move(domain);
  c.path = "/";
  c.expiration_date = 1800000000;
  c.same_site = "lax";
  return stored_cookies_to_text({c});
}

// ostrumHost as the file holds it; null when absent.
Json stored_host(const TestApp& t) {
  auto doc = Json::parse(read_text(t.settings_path()));
  return doc.contains("ostrumHost") ? doc["ostrumHost"] : Json();
}

// Keeps the app alive next to the result, so a test can still look at its files and its stderr
// lines.
struct Started {
  std::unique_ptr<TestApp> app;
  std::optional<shell::Url> start_url;
};

Started start(AppFiles files, std::string_view service_url = service::service_url) {
  Started s;
  // The callback writes through this pointer into the local s, so it has to have run by the time s
  // is returned.
  auto* url = &s.start_url;
  std::string configured(service_url);
  s.app = std::make_unique<TestApp>(
      std::move(files), [url, configured](shell::App& app) { *url = choose_start_url(app, configured); });
  return s;
}

TEST(StartUrl, ChoosesTheHost) {
  const std::string global = "https://www.ostrum.com/tessera";
  const std::string china = "https://www.ostrum.com.cn/tessera";
  struct Case {
    const char* what;
    std::string settings;
    std::optional<std::string> cookies;
    std::string url;
    Json stored_after;
    bool written;
  };
  const Case cases[] = {
      {"nothing stored", "{}", std::nullopt, global, Json(), false},
      {"stored China host", R"({"ostrumHost": "www.ostrum.com.cn"})", std::nullopt, china,
       "www.ostrum.com.cn", false},
      {"stored bare China domain", R"({"ostrumHost": "OSTRUM.COM.CN"})", std::nullopt, china,
       "www.ostrum.com.cn", true},
      {"China sign-in cookie beats the stored global host", R"({"ostrumHost": "www.ostrum.com"})",
       sign_in_cookies(".ostrum.com.cn"), china, "www.ostrum.com.cn", true},
      {"sign-in cookie of the .com domain gives no hint", "{}", sign_in_cookies(".ostrum.com"), global,
       Json(), false},
      {"China cookie that is not a sign-in cookie", "{}", sign_in_cookies(".ostrum.com.cn", "lang"), global,
       Json(), false},
      {"unreadable cookies.json", "{}",
       R"([{"name":"X-VELTRO-WEBAUTH-TOKEN","value":"t","domain":".ostrum.com.cn","path":"/",
            "secure":true,"httpOnly":true,"expirationDate":1.5,"sameSite":"lax"}])",
       global, Json(), false},
      {"stored number", R"({"ostrumHost": 5})", std::nullopt, global, 5, false},
      {"stored foreign host", R"({"ostrumHost": "www.example.com"})", std::nullopt, global, "www.example.com",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = start(AppFiles().settings(c.settings).cookies(c.cookies));
    ASSERT_TRUE(s.start_url.has_value());
    EXPECT_EQ(s.start_url->str(), c.url);
    EXPECT_EQ(stored_host(*s.app), c.stored_after);
    EXPECT_EQ(s.app->settings_written(), c.written);
    // Unreadable cookies and unusable stored values are passed over without a message.
    EXPECT_TRUE(s.app->stderr_lines().empty());
  }
}

// The path /tessera comes from the service URL. If that does not parse, only the root of the host
// is left, but the stored host still decides between the two.
TEST(StartUrl, UnparsableServiceUrlFallsBackToTheGlobalHost) {
  auto plain = start(AppFiles().settings("{}"), "not a url");
  EXPECT_EQ(plain.start_url->str(), "https://www.ostrum.com/");

  auto china = start(AppFiles().settings(R"({"ostrumHost": "www.ostrum.com.cn"})"), "https://bad host/x");
  EXPECT_EQ(china.start_url->str(), "https://www.ostrum.com.cn/");
}

TEST(StartUrl, WithoutTrayCoreOnlyTheCookieCounts) {
  // Another cookie name and another domain than in the table above; this pair counts as a China
  // sign-in as well.
  auto s = start(AppFiles()
                     .cookies(sign_in_cookies("login.veltro.com.cn", "x-veltro-ds-web-session-token"))
                     .without_tray());
  EXPECT_EQ(s.start_url->str(), "https://www.ostrum.com.cn/tessera");
  EXPECT_FALSE(std::filesystem::exists(s.app->settings_path()));

  // Without the tray state there is nowhere to store the host, yet the app URL must still follow
  // it and no settings file may appear.
  AppUrlState url(*s.start_url);
  record_service_host(s.app->app(), url, "www.ostrum.com");
  EXPECT_EQ(url.get().str(), "https://www.ostrum.com/tessera");
  EXPECT_FALSE(std::filesystem::exists(s.app->settings_path()));
}

class HostPreference : public ::testing::Test {
 protected:
  // Has to be the first call in each test, because the other helpers dereference both pointers.
  // The app URL starts at the default service URL, whatever host the settings name.
  void start_with(std::string settings) {
    t_ = std::make_unique<TestApp>(AppFiles().settings(std::move(settings)));
    url_ = std::make_unique<AppUrlState>(*shell::Url::parse(service::service_url));
  }
  void navigate(std::string_view host) {
    // The lambda captures by reference and host is only a view, so this relies on on_ui finishing
    // the call before it returns.
    t_->desktop().on_ui([&] { record_service_host(t_->app(), *url_, host); });
  }
  // Reads what the app holds, which differs from the file after a failed write. The result is
  // copied out while the lock is still held.
  Json in_memory() {
    auto state = tray::tray_state(t_->app());
    std::lock_guard lock(state->settings->mutex);
    auto it = state->settings->value.extra.find("ostrumHost");
    return it == state->settings->value.extra.end() ? Json() : it->second;
  }

  std::unique_ptr<TestApp> t_;
  std::unique_ptr<AppUrlState> url_;
};

TEST_F(HostPreference, FollowsTheUserBetweenHosts) {
  start_with("{}");
  navigate("www.ostrum.com.cn");
  EXPECT_EQ(url_->get().str(), "https://www.ostrum.com.cn/tessera");
  EXPECT_EQ(stored_host(*t_), "www.ostrum.com.cn");
  EXPECT_TRUE(t_->settings_written());

  // A new starting point: both spellings below mean the host already recorded, so neither may
  // cause a write.
  t_->mark_settings();
  navigate("WWW.OSTRUM.COM.CN");
  navigate(".ostrum.com.cn");
  EXPECT_FALSE(t_->settings_written()) << "same host again";
  EXPECT_EQ(url_->get().str(), "https://www.ostrum.com.cn/tessera");

  navigate(".ostrum.com");
  EXPECT_EQ(url_->get().str(), "https://www.ostrum.com/tessera");
  EXPECT_EQ(stored_host(*t_), "www.ostrum.com");
  EXPECT_TRUE(t_->stderr_lines().empty());
}

TEST_F(HostPreference, OtherHostsChangeNothing) {
  start_with(R"({"ostrumHost": "www.ostrum.com"})");
  // Hosts must match as a whole: another subdomain, a trailing dot and the empty string are all
  // ignored.
  for (std::string_view host :
       {"app.ostrum.com.cn", "www.veltro.com.cn", "www.ostrum.com.cn.", "", "example.org"}) {
    navigate(host);
  }
  EXPECT_FALSE(t_->settings_written());
  EXPECT_EQ(url_->get().str(), "https://www.ostrum.com/tessera");
}

TEST_F(HostPreference, NumberIsReplacedWhenAHostIsNextRecorded) {
  start_with(R"({"ostrumHost": 5})");
  // The app URL is on this host already, so the write must depend on the stored value and not on a
  // change of URL.
  navigate("www.ostrum.com");
  EXPECT_EQ(stored_host(*t_), "www.ostrum.com");
  EXPECT_EQ(url_->get().str(), "https://www.ostrum.com/tessera");
}

TEST_F(HostPreference, Clear) {
  start_with(R"({"ostrumHost": "www.ostrum.com.cn", "other": 1})");
  // Moves the app URL to the China host first; otherwise the check that clearing leaves it alone
  // would prove nothing.
  navigate("www.ostrum.com.cn");
  clear_host_preference(t_->app());
  EXPECT_TRUE(t_->settings_written());
  EXPECT_EQ(stored_host(*t_), Json());
  // Settings this code does not know must survive the rewrite.
  EXPECT_EQ(Json::parse(read_text(t_->settings_path()))["other"], 1);
  EXPECT_EQ(url_->get().str(), "https://www.ostrum.com.cn/tessera") << "the app URL stays";

  t_->mark_settings();
  clear_host_preference(t_->app());
  EXPECT_FALSE(t_->settings_written()) << "nothing stored, nothing written";
}

TEST_F(HostPreference, FailedWritesAreLoggedAndTheChoiceStays) {
  start_with("{}");
  // A directory in place of the file makes each later save fail, after the settings were loaded
  // normally.
  std::filesystem::remove(t_->settings_path());
  std::filesystem::create_directory(t_->settings_path());

  navigate("www.ostrum.com.cn");
  // The new host applies in memory although saving it failed, and the same goes for the clearing
  // below.
  EXPECT_EQ(in_memory(), "www.ostrum.com.cn");
  EXPECT_EQ(url_->get().str(), "https://www.ostrum.com.cn/tessera");

  clear_host_preference(t_->app());
  EXPECT_EQ(in_memory(), Json());
  const std::string error = shell::testing::folder_in_the_way_text();
  EXPECT_EQ(t_->stderr_lines(), (std::vector<std::string>{"[ostrum] save host preference: " + error,
                                                          "[ostrum] clear host preference: " + error}));
}

}  // namespace
}  // namespace ostrum
