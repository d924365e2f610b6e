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

TEST(ErrorPage, ThePackagedPageWithTheReasonOrTheEnginesOwn) {
  const std::map<std::string, std::string> assets = {{"offline.html", "<p>{{reason}}</p>"}};
  EXPECT_EQ(error_page_for(assets, "offline.html", "no <network>"), "<p>no &lt;network&gt;</p>");
  EXPECT_EQ(error_page_for(assets, "", "no network"), std::nullopt) << "the window has no page of its own";
  EXPECT_EQ(error_page_for(assets, "missing.html", "no network"), std::nullopt) << "not packaged";
  EXPECT_EQ(cannot_load_line("https://user:pw@ostrum.example/a?token=1#f", "timed out"),
            "[shell] cannot load https://ostrum.example/a: timed out");
}

TEST(PopupAddress, AnOpenWithoutAnAddressWouldShowAboutBlank) {
  EXPECT_EQ(popup_address(""), "about:blank");
  EXPECT_EQ(popup_address("https://ostrum.example/popup"), "https://ostrum.example/popup");
}

TEST(SameSiteNames, BothWaysAndAnUnknownNameIsLax) {
  enum class Kind { none = 10, strict, lax, later };
  constexpr SameSiteNames<Kind> names{Kind::none, Kind::strict, Kind::lax};
  for (SameSite s : {SameSite::none, SameSite::strict, SameSite::lax})
    EXPECT_EQ(names.read(names.write(s)), s);
  EXPECT_EQ(names.write(SameSite::strict), Kind::strict);
  EXPECT_EQ(names.read(Kind::later), SameSite::lax);
}

TEST(TopLevelLoads, ARedirectIsTheSameLoadAndARefusedOneEndsUntold) {
  TopLevelLoads loads;
  EXPECT_TRUE(loads.allowed(1, "https://a.example/"));
  EXPECT_FALSE(loads.allowed(1, "https://b.example/")) << "a redirect is no new start";
  EXPECT_TRUE(loads.allowed(2, "https://c.example/")) << "another load";
  EXPECT_EQ(loads.completed(1), "https://b.example/") << "it ends at the address it has now";
  EXPECT_EQ(loads.completed(1), std::nullopt) << "ended once";

  loads.refused(2);
  EXPECT_EQ(loads.completed(2), std::nullopt) << "a refused redirect ends its load untold";
  EXPECT_EQ(loads.completed(7), std::nullopt) << "never told";

  EXPECT_TRUE(loads.allowed(3, "https://d.example/"));
  loads.clear();
  EXPECT_EQ(loads.completed(3), std::nullopt) << "the engine was made anew";
  EXPECT_TRUE(loads.allowed(3, "https://d.example/"));
}

TEST(DragStripHitTest, EdgesZoomAndState) {
  const DragStrip strip{40, 100, "#titlebar"};
  const DragStrip odd{30.4, 0, "#titlebar"};
  struct Case {
    const char* name;
    std::optional<DragStrip> strip;
    StripView view;
    double x, y;
    bool expected;
  };
  const StripView shown{true, 1, 800};
  const Case cases[] = {
      {"inside", strip, shown, 10, 10, true},
      {"the top left corner", strip, shown, 0, 0, true},
      {"the strip's last row", strip, shown, 10, 39.5, true},
      {"below the strip", strip, shown, 10, 40, false},
      {"just left of the page's buttons", strip, shown, 699.5, 10, true},
      {"on the page's buttons", strip, shown, 700, 10, false},
      {"left of the view", strip, shown, -1, 10, false},
      {"above the view", strip, shown, 10, -1, false},
      {"zoomed: taller", strip, {true, 2, 800}, 10, 70, true},
      {"zoomed: the buttons wider", strip, {true, 2, 800}, 650, 10, false},
      {"the bar not shown", strip, {false, 1, 800}, 10, 10, false},
      {"no strip", std::nullopt, shown, 10, 10, false},
      // Device pixels: the edges are rounded to whole ones (40 * 1.25 = 50).
      {"device pixels: the last row", strip, {true, 1.25, 1000, true}, 10, 49, true},
      {"device pixels: below", strip, {true, 1.25, 1000, true}, 10, 50, false},
      {"device pixels: the buttons", strip, {true, 1.25, 1000, true}, 875, 10, false},
      {"device pixels: a fraction rounds down", odd, {true, 1, 800, true}, 10, 30, false},
      {"CSS pixels: a fraction counts", odd, {true, 1, 800, false}, 10, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_drag_strip(c.strip, c.view, c.x, c.y), c.expected);
  }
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
