/*
 * Tests the parts of the cookie file code that need an app: the file's path, the host hint read
 * from the saved cookies, and the session state kept per app. Each test builds its own TestApp,
 * and the hint cases go through a real file in its data directory.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ostrum/session/cookie_file.hpp"
#include "test_app.hpp"

namespace ostrum {
namespace {

using testing_support::AppFiles;
using testing_support::TestApp;
using testing_support::write_text;

TEST(CookiesFilePath, InTheDataDirectory) {
  TestApp t(AppFiles{});
  auto path = cookies_file_path(t.app());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, t.data_dir() / "cookies.json");

  // Without a data directory the path reports the cause behind a prefix, while the hint just comes
  // back empty.
  TestApp no_dir(AppFiles().without_tray().failing_data_dir());
  auto failed = cookies_file_path(no_dir.app());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "app_data_dir: " + no_dir.app().app_data_dir().error());
  EXPECT_EQ(persisted_auth_host_hint(no_dir.app()), std::nullopt);
}

TEST(AuthHostHint, OnlyASignInCookieOfTheChinaDomains) {
  TestApp t(AppFiles{});
  const auto file = t.data_dir() / "cookies.json";
  EXPECT_EQ(persisted_auth_host_hint(t.app()), std::nullopt) << "no file";

  // Value and url stay empty, so the name and domain decide the hint in these cases.
  auto one = [](std::string name, std::string domain) {
    StoredCookie c;
    c.name = std::move(name);
    c.domain = std::move(domain);
    c.path = "/";
    c.same_site = "lax";
    return c;
  };
  const std::string auth = "X-VELTRO-WEBAUTH-TOKEN";
  struct Case {
    const char* what;
    std::vector<StoredCookie> cookies;
    bool china;
  };
  // In the third case the first record has the wrong name and the second the wrong domain, so the
  // search must go on to the third.
  const Case cases[] = {
      {"service China domain", {one(auth, ".ostrum.com.cn")}, true},
      {"company China sub-domain, lower-case name",
       {one("x-veltro-ds-web-session-token", "..Login.VELTRO.com.cn")},
       true},
      {"after other records",
       {one("lang", ".ostrum.com.cn"), one(auth, ".ostrum.com"), one(auth, "ostrum.com.cn")},
       true},
      {"sign-in cookie of the .com domains", {one(auth, ".ostrum.com"), one(auth, "www.veltro.com")}, false},
      {"not a sign-in cookie", {one("lang", ".ostrum.com.cn")}, false},
      {"no dot boundary", {one(auth, "notostrum.com.cn")}, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_stored_cookies(file, c.cookies));
    // The hint is one fixed host, even when the cookie belongs to a veltro.com.cn sub-domain.
    EXPECT_EQ(persisted_auth_host_hint(t.app()),
              c.china ? std::optional<std::string>("www.ostrum.com.cn") : std::nullopt)
        << c.what;
  }
}

TEST(SessionStateTest, OneInstancePerApp) {
  TestApp t(AppFiles().without_tray());
  // Sized before the threads start, so each thread writes its own slot and no slot moves.
  std::vector<std::shared_ptr<SessionState>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&t, &slot] { slot = session_state(t.app()); });
  }
  for (auto& th : threads) th.join();
  for (const auto& s : seen) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, seen.front());
  }
  EXPECT_EQ(session_state(t.app()), seen.front());

  // The first app's state is still held in seen, so the two addresses cannot match by reuse.
  TestApp other(AppFiles().without_tray());
  EXPECT_NE(session_state(other.app()), seen.front());
}

}  // namespace
}  // namespace ostrum
