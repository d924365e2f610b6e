// The backend's decisions, without a display.

#include "policy.hpp"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace shell::gtk {
namespace {

using namespace std::chrono_literals;
using Verdict = CrashReloads::Verdict;

TEST(NavigationDecision, HookDesktopHandlerAndErrorPage) {
  enum class Hook { none, allows, refuses };
  struct Case {
    const char* name;
    std::string target;
    bool to_error_page;
    bool opens_links;
    Hook hook;
    NavigationVerdict expected;
    bool hook_asked;
  };
  using V = NavigationVerdict;
  const Case cases[] = {
      {"a web page with no hook", "https://ostrum.example/tessera", false, false, Hook::none, V::use, false},
      {"a page the hook allows", "https://ostrum.example/tessera", false, false, Hook::allows, V::use, true},
      {"a page the hook refuses", "https://elsewhere.example/", false, true, Hook::refuses, V::ignore, true},
      {"the packaged page", "app://localhost/index.html", false, false, Hook::allows, V::use, true},
      {"about:blank", "about:blank", false, false, Hook::none, V::use, false},
      {"the engine's error page is not the hook's", "https://down.example/", true, false, Hook::refuses,
       V::use, false},
      {"mail to the desktop", "mailto:someone@example.com", false, true, Hook::none, V::hand_to_desktop,
       false},
      {"mail with links not opened", "mailto:someone@example.com", false, false, Hook::none, V::ignore,
       false},
      {"another program's link", "zoommtg://join?id=1", false, true, Hook::allows, V::hand_to_desktop, true},
      {"the hook comes before the desktop", "mailto:someone@example.com", false, true, Hook::refuses,
       V::ignore, true},
      {"not an address: the engine's to judge", "not a url", false, true, Hook::refuses, V::use, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    NavigationHook hook;
    if (c.hook != Hook::none) {
      hook = [&asked, allow = c.hook == Hook::allows](const Url&) {
        asked = true;
        return allow;
      };
    }
    EXPECT_EQ(decide_navigation({c.target, c.to_error_page, c.opens_links}, hook), c.expected);
    EXPECT_EQ(asked, c.hook_asked);
  }
}

TEST(NewWindowReport, BothRoutes) {
  struct Case {
    NewWindowRoute route;
    const char* uri;
    std::string expected;
  };
  const Case cases[] = {
      {NewWindowRoute::policy, "https://ostrum.example/popup", "https://ostrum.example/popup"},
      {NewWindowRoute::policy, "", ""},
      {NewWindowRoute::policy, nullptr, ""},
      {NewWindowRoute::create, "https://ostrum.example/popup", "https://ostrum.example/popup"},
      {NewWindowRoute::create, "", "about:blank"},
      {NewWindowRoute::create, nullptr, "about:blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route == NewWindowRoute::policy ? "policy " : "create ") +
                 (c.uri ? c.uri : "(null)"));
    EXPECT_EQ(new_window_report(c.route, c.uri), c.expected);
  }
}

// The engine's events, in the order it sends them.
struct Use {
  std::string target;
};
struct Start {
  const char* engine_url;
};
struct Fail {
  std::string url;
  bool error_page;
};
struct Finish {
  const char* engine_url;
};
using Step = std::variant<Use, Start, Fail, Finish>;

std::vector<std::string> told(PageLoadSequence& loads, const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) {
    if (auto* u = std::get_if<Use>(&step)) loads.navigation_used(u->target);
    if (auto* f = std::get_if<Fail>(&step)) loads.failed(f->url, f->error_page);
    if (auto* s = std::get_if<Start>(&step)) {
      auto started = loads.started(s->engine_url);
      if (started.reported) out.push_back("started " + started.url);
    }
    if (auto* f = std::get_if<Finish>(&step)) {
      if (auto finished = loads.finished(f->engine_url)) out.push_back("finished " + *finished);
    }
  }
  return out;
}

TEST(PageLoadSequence, NormalFailedAndCancelled) {
  const std::string a = "https://ostrum.example/a", b = "https://ostrum.example/b";
  const char* old = "https://ostrum.example/old";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
    std::uint64_t serial;
  };
  const Case cases[] = {
      {"normal: the start names the page let through, not the one left",
       {Use{a}, Start{old}, Finish{a.c_str()}},
       {"started " + a, "finished " + a},
       1},
      {"a reload has no navigation of its own",
       {Start{a.c_str()}, Finish{a.c_str()}},
       {"started " + a, "finished " + a},
       1},
      {"failed: its end has its own address, the error page is not a load",
       {Use{a}, Start{old}, Fail{a, true}, Finish{old}, Use{a}, Start{a.c_str()}, Finish{a.c_str()}, Use{b},
        Start{a.c_str()}, Finish{b.c_str()}},
       {"started " + a, "finished " + a, "started " + b, "finished " + b},
       3},
      {"cancelled: no error page follows, the next load is reported",
       {Use{a}, Start{old}, Fail{a, false}, Finish{old}, Use{a}, Start{old}, Finish{a.c_str()}},
       {"started " + a, "finished " + a, "started " + a, "finished " + a},
       2},
      {"another page before the error page: reported",
       {Use{a}, Start{old}, Fail{a, true}, Finish{old}, Use{b}, Start{a.c_str()}, Finish{b.c_str()}},
       {"started " + a, "finished " + a, "started " + b, "finished " + b},
       2},
      {"no address from the engine", {Start{nullptr}, Finish{nullptr}}, {"started ", "finished "}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageLoadSequence loads;
    EXPECT_EQ(told(loads, c.steps), c.expected);
    EXPECT_EQ(loads.serial(), c.serial);
  }
}

TEST(PageLoadSequence, OnlyTheDueErrorPageSkipsTheHook) {
  PageLoadSequence loads;
  loads.failed("https://down.example/", true);
  EXPECT_TRUE(loads.leads_to_error_page("https://down.example/"));
  EXPECT_FALSE(loads.leads_to_error_page("https://ostrum.example/"));
  (void)loads.started("https://down.example/");
  EXPECT_FALSE(loads.leads_to_error_page("https://down.example/"));  // shown once
  loads.failed("https://gone.example/", false);
  EXPECT_FALSE(loads.leads_to_error_page("https://gone.example/"));
}

TEST(DragStripHitTest, EdgesZoomAndState) {
  const DragStrip strip{40, 100, "#titlebar"};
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_drag_strip(c.strip, c.view, c.x, c.y), c.expected);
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

}  // namespace
}  // namespace shell::gtk
