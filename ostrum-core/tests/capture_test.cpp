// Captures that overlap each other or a restore: what ends up in cookies.json
// and what the fingerprint claims was written.

#include <gtest/gtest.h>

#include <chrono>

#include "ostrum/session/capture.hpp"
#include "ostrum/session/cookie_file.hpp"
#include "ostrum/session/restore.hpp"
#include "test_app.hpp"

namespace ostrum {
namespace {

using namespace std::chrono_literals;
using testing_support::AppFiles;
using testing_support::TestApp;

constexpr const char* kToken = "X-VELTRO-WEBAUTH-TOKEN";

shell::Cookie token(const std::string& value) {
  shell::Cookie c;
  c.name = kToken;
  c.value = value;
  c.domain = ".ostrum.com";
  c.path = "/";
  return c;
}

StoredCookie stored_token(const std::string& value) {
  StoredCookie c;
  c.url = "https://ostrum.com/";
  c.name = kToken;
  c.value = value;
  c.domain = ".ostrum.com";
  c.path = "/";
  c.expiration_date = 1797249600 + 1000;
  c.same_site = "lax";
  return c;
}

// A bare app with the main window, whose web view a test fills and slows.
class Captures : public ::testing::Test {
 protected:
  void start(AppFiles files = {}) {
    app_ = std::make_unique<TestApp>(std::move(files), [](shell::App& app) {
      shell::WindowDesc desc;
      desc.label = "main";
      shell::best_effort(app.create_window(std::move(desc)));
    });
  }
  shell::App app() { return app_->app(); }
  shell::headless::Desktop& desktop() { return app_->desktop(); }
  std::shared_ptr<shell::headless::SimWebView> page() { return desktop().window("main")->sim_webview(); }
  std::filesystem::path file() { return app_->data_dir() / "cookies.json"; }
  std::string token_in_file() {
    auto cookies = load_stored_cookies(file());
    return cookies && !cookies->empty() ? cookies->front().value : "<none>";
  }
  void persist_on_a_worker() {
    auto a = app();
    ASSERT_TRUE(a.spawn("", [a] {
      auto window = a.get_window("main");
      if (auto r = persist_session(a, *window->webview()); !r) ADD_FAILURE() << r.error();
    }));
  }

  std::unique_ptr<TestApp> app_;
};

// The first capture lists the older set but is slow to go on (a busy engine,
// a descheduled thread); the second lists the newer set meanwhile.
TEST_F(Captures, TheSetListedLastWinsWhicheverCaptureDecidesLast) {
  start();
  page()->put_cookie(token("older"));
  page()->delay_listings(1s);
  persist_on_a_worker();
  desktop().run_for(500ms);  // listed "older", answer still on its way
  page()->delay_listings(std::nullopt);
  page()->put_cookie(token("newer"));
  persist_on_a_worker();
  desktop().run_for(1s);
  desktop().settle();
  EXPECT_EQ(token_in_file(), "newer");
  EXPECT_EQ(session_state(app())->last_written_fingerprint.current(),
            cookie_fingerprint({stored_token("newer")}));
}

// A capture that listed before a restore and decides while it runs writes
// nothing, and must not leave its set's fingerprint behind either: the web
// view holding that set again later must still be saved.
TEST_F(Captures, ACaptureSkippedForARestoreLeavesNoFingerprintBehind) {
  start(AppFiles().cookies(stored_cookies_to_text({stored_token("restored")})));
  page()->put_cookie(token("before"));
  page()->delay_listings(1s);
  persist_on_a_worker();
  desktop().run_for(100ms);    // listed "before"
  page()->delay_listings(2s);  // the restore's sign-in check is slower still
  auto a = app();
  ASSERT_TRUE(a.spawn("", [a] {
    auto restored = restore_session(a, a.get_window("main"));
    if (!restored || !*restored) ADD_FAILURE() << "not restored: " << restored.error();
  }));
  desktop().run_for(3s);
  desktop().settle();
  EXPECT_EQ(token_in_file(), "restored");
  EXPECT_NE(session_state(a)->last_written_fingerprint.current(),
            cookie_fingerprint({stored_token("before")}));

  page()->delay_listings(std::nullopt);
  page()->put_cookie(token("before"));
  persist_on_a_worker();
  desktop().settle();
  EXPECT_EQ(token_in_file(), "before");
}

TEST(FingerprintOrder, AFingerprintFromAnOlderListingIsStale) {
  FingerprintLock lock;
  using Outcome = FingerprintLock::Outcome;
  const struct {
    const char* fingerprint;
    std::uint64_t listing;
    Outcome outcome;
    const char* stored;
  } steps[] = {
      {"b", 2, Outcome::changed, "b"}, {"a", 1, Outcome::stale, "b"},   {"b", 3, Outcome::unchanged, "b"},
      {"c", 2, Outcome::stale, "b"},   {"c", 0, Outcome::changed, "c"},  // unnumbered: no order to keep
      {"d", 4, Outcome::changed, "d"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.fingerprint) + " from listing " + std::to_string(s.listing));
    auto r = lock.replace_if_different(s.fingerprint, s.listing);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, s.outcome);
    EXPECT_EQ(lock.current(), s.stored);
  }
}

}  // namespace
}  // namespace ostrum
