// The decisions every real web engine backend shares.

#include "shell/web_engine.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

using namespace std::chrono_literals;
using Verdict = CrashReloads::Verdict;

TEST(PackagedResponse, ServesPackagedFilesByPathWithTheirType) {
  const std::map<std::string, std::string> assets = {
      {"index.html", "<p>home</p>"}, {"icons/32.png", "png"}, {"page.css", "css"}, {"data.bin", "bin"}};
  struct Row {
    std::string path;
    std::string key;
    std::optional<std::string> body;
    std::string type;
  };
  const Row rows[] = {
      {"/", "index.html", "<p>home</p>", "text/html; charset=utf-8"},
      {"", "index.html", "<p>home</p>", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "<p>home</p>", "text/html; charset=utf-8"},
      {"//icons/32.png", "icons/32.png", "png", "image/png"},
      {"/page.css", "page.css", "css", "text/css"},
      {"/data.bin", "data.bin", "bin", "application/octet-stream"},
      // Only what is packaged, by its exact name.
      {"/missing.html", "missing.html", std::nullopt, ""},
      {"/INDEX.HTML", "INDEX.HTML", std::nullopt, ""},
      {"/icons/../index.html", "icons/../index.html", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    auto r = packaged_response(assets, row.path);
    EXPECT_EQ(r.key, row.key) << row.path;
    EXPECT_EQ(r.body ? std::optional<std::string>(*r.body) : std::nullopt, row.body) << row.path;
    EXPECT_EQ(r.content_type, row.type) << row.path;
  }
}

TEST(UnreachablePage, TheReasonIsOneLineOfText) {
  const std::string page = "<p id=\"reason\">{{reason}}</p>";
  const std::pair<std::string, std::string> cases[] = {
      {"Could not connect: Connection refused", "<p id=\"reason\">Could not connect: Connection refused</p>"},
      {"Error resolving \u201cwww.ostrum.com\u201d: Name or service not known",
       "<p id=\"reason\">Error resolving \u201cwww.ostrum.com\u201d: Name or service not known</p>"},
      {"<b>x</b> & \"y\"\r\nz", "<p id=\"reason\">&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;  z</p>"},
      {"{{reason}}", "<p id=\"reason\">{{reason}}</p>"},
  };
  for (const auto& [reason, shown] : cases) EXPECT_EQ(unreachable_page(page, reason), shown) << reason;
  EXPECT_EQ(unreachable_page("no marker", "why"), "no marker");
}

TEST(CrashReloads, ThreeReloadsAMinuteThenSilenceUntilARefresh) {
  const TimePoint start{std::chrono::seconds(1'700'000'000)};
  struct Row {
    std::chrono::seconds at;
    Verdict expected;
  };
  // Crashes spread over a minute reload as long as fewer than three fall
  // within the last minute; the fourth within a minute stops, and later
  // ones, however late, stay stopped.
  const Row rows[] = {
      {0s, Verdict::reload},          {20s, Verdict::reload}, {40s, Verdict::reload},
      {61s, Verdict::reload},         {79s, Verdict::stop},   {200s, Verdict::stay_stopped},
      {3600s, Verdict::stay_stopped},
  };
  CrashReloads crashes;
  for (const auto& row : rows) {
    EXPECT_EQ(crashes.crashed(start + row.at), row.expected) << "crash at " << row.at.count() << " s";
  }
  crashes.refreshed();
  for (int i = 0; i < CrashReloads::kMaxReloads; ++i) {
    EXPECT_EQ(crashes.crashed(start + 3601s), Verdict::reload) << "after the refresh, crash " << i;
  }
  EXPECT_EQ(crashes.crashed(start + 3602s), Verdict::stop);
}

TEST(CrashReloads, SaysOnceWhenItStopsReloading) {
  EXPECT_EQ(CrashReloads::line(Verdict::reload, "crashed"),
            "[shell] web process crashed: reloading the page");
  EXPECT_EQ(
      CrashReloads::line(Verdict::stop, "crashed"),
      "[shell] web process crashed 4 times within a minute: not reloading the page until it is refreshed");
  EXPECT_EQ(CrashReloads::line(Verdict::stay_stopped, "crashed"), std::nullopt);
}

}  // namespace
}  // namespace shell
