// The backend's decisions, without a display.

#include "policy.hpp"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace shell::gtk {
namespace {

using namespace std::chrono_literals;

TEST(NavigationDecision, OnlyAClickHandsOtherSchemesToTheDesktop) {
  struct Case {
    const char* name;
    std::string target;
    bool user_gesture;
    bool opens_links;
    NavigationVerdict expected;
    std::string reserved = "/__reserved__/";
  };
  using V = NavigationVerdict;
  const Case cases[] = {
      {"a web page", "https://ostrum.example/tessera", false, true, V::use},
      {"the packaged page", "app://localhost/index.html", false, false, V::use},
      {"about:blank", "about:blank", false, false, V::use},
      {"a clicked mail link goes to the desktop", "mailto:someone@example.com", true, true,
       V::hand_to_desktop},
      {"a script's mail link goes nowhere", "mailto:someone@example.com", false, true, V::ignore},
      {"mail with links not opened", "mailto:someone@example.com", true, false, V::ignore},
      {"another program's link, clicked", "zoommtg://join?id=1", true, true, V::hand_to_desktop},
      {"another program's link, scripted", "zoommtg://join?id=1", false, true, V::ignore},
      {"not an address: the engine's to judge", "not a url", false, true, V::use},
      {"the reserved path never loads", "https://ostrum.example/__reserved__/close", true, true, V::ignore},
      {"the reserved path below a folder", "https://other.example/a/__reserved__/x?y", false, true,
       V::ignore},
      {"the reserved text in the query only", "https://ostrum.example/a?/__reserved__/x", false, true,
       V::use},
      {"no reserved path", "https://ostrum.example/__reserved__/close", false, true, V::use, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_navigation({c.target, c.user_gesture, c.opens_links, c.reserved}), c.expected);
  }
}

TEST(NewWindowReport, BothRoutesCarryTheGesture) {
  struct Case {
    NewWindowRoute route;
    const char* uri;
    std::string expected;
  };
  // The routes differ when there is no address: null and "" both give "" on the policy route and
  // "about:blank" on the create route. A given address passes through unchanged on both.
  const Case cases[] = {
      {NewWindowRoute::policy, "https://ostrum.example/popup", "https://ostrum.example/popup"},
      {NewWindowRoute::policy, "", ""},
      {NewWindowRoute::policy, nullptr, ""},
      {NewWindowRoute::create, "https://ostrum.example/popup", "https://ostrum.example/popup"},
      {NewWindowRoute::create, "", "about:blank"},
      {NewWindowRoute::create, nullptr, "about:blank"},
  };
  for (const auto& c : cases) {
    for (bool gesture : {false, true}) {
      // The null check matters here, as a null pointer can't be appended to a string.
      SCOPED_TRACE(std::string(c.route == NewWindowRoute::policy ? "policy " : "create ") +
                   (c.uri ? c.uri : "(null)") + (gesture ? " clicked" : " scripted"));
      auto report = new_window_report(c.route, c.uri, gesture);
      EXPECT_EQ(report.url, c.expected);
      EXPECT_EQ(report.user_gesture, gesture);
    }
  }
}

// The engine's events, in the order it sends them.
struct Start {
  const char* engine_url;
};
// A main-frame-only event that carries the load's address; the hook's answer.
struct Name {
  std::string url;
  // True unless a case says otherwise, so Name{a} is an allowed load and Name{a, false} a refused
  // one.
  bool allowed = true;
};
// Carries the hook's answer straight to the sequence; told() adds no line of its own for it.
struct Redirect {
  bool allowed;
};
struct Fail {
  std::string url;
  // Whether the engine goes on to load an error page for this failure, which decides how the next
  // start is to be taken.
  bool error_page;
};
struct Finish {
  const char* engine_url;
};
using Step = std::variant<Start, Name, Redirect, Fail, Finish>;

// What the hook is asked and what the program is told, as web_view.cpp does.
std::vector<std::string> told(PageLoadSequence& loads, const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) {
    if (auto* s = std::get_if<Start>(&step)) {
      // An address comes back when this start belongs to the error page of a failed load, and
      // nothing comes back for an ordinary one.
      if (auto error_page = loads.started(s->engine_url)) out.push_back("error page " + *error_page);
    }
    // named() is reached for Name steps alone. It says whether this is the event to ask the hook
    // about, so a second Name in the same load adds no line. The answer is passed back before
    // "started" is told, and a refusal leaves out that line.
    if (auto* n = std::get_if<Name>(&step); n && loads.named()) {
      out.push_back("asked " + n->url);
      loads.answer(n->allowed);
      if (n->allowed) out.push_back("started " + n->url);
    }
    if (auto* r = std::get_if<Redirect>(&step)) loads.answer(r->allowed);
    if (auto* f = std::get_if<Fail>(&step)) loads.failed(f->url, f->error_page);
    if (auto* f = std::get_if<Finish>(&step)) {
      // The address told may differ from the engine's: after Fail{a, true}, Finish{old} gives
      // "finished" with a. Nothing comes back for a load that was never told, or for an error
      // page.
      if (auto finished = loads.finished(f->engine_url)) out.push_back("finished " + *finished);
    }
  }
  return out;
}

TEST(PageLoadSequence, NamedRefusedFailedAndCancelled) {
  const std::string a = "https://ostrum.example/a", b = "https://ostrum.example/b";
  const std::string chrome = "https://ostrum.example/__ostrum_win_chrome__/close";
  const char* old = "https://ostrum.example/old";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
    // What refused() says after the last step. It is false in the second case although a load was
    // refused there, because the load of b that followed was allowed.
    bool refused;
  };
  const Case cases[] = {
      {"normal: the hook is asked once, at the first event that names the load",
       {Start{old}, Name{a}, Name{a}, Finish{a.c_str()}},
       {"asked " + a, "started " + a, "finished " + a},
       false},
      {"refused: never told, no error page",
       {Start{old}, Name{chrome, false}, Fail{chrome, true}, Finish{old}, Start{old}, Name{b},
        Finish{b.c_str()}},
       {"asked " + chrome, "asked " + b, "started " + b, "finished " + b},
       false},
      {"a refused redirect ends the load, which was told",
       {Start{old}, Name{a}, Redirect{false}, Fail{chrome, false}, Finish{old}},
       {"asked " + a, "started " + a, "finished " + chrome},
       true},
      {"failed: its end has its own address, the error page is neither asked about nor told",
       {Start{old}, Name{a}, Fail{a, true}, Finish{old}, Start{a.c_str()}, Name{"about:blank"},
        Finish{a.c_str()}, Start{a.c_str()}, Name{b}, Finish{b.c_str()}},
       {"asked " + a, "started " + a, "finished " + a, "error page " + a, "asked " + b, "started " + b,
        "finished " + b},
       false},
      {"cancelled: no error page follows",
       {Start{old}, Name{a}, Fail{a, false}, Finish{old}, Start{a.c_str()}, Name{a}, Finish{a.c_str()}},
       {"asked " + a, "started " + a, "finished " + a, "asked " + a, "started " + a, "finished " + a},
       false},
      {"no start, no names: nothing told", {Name{a}, Finish{a.c_str()}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sequence for each case, since it carries state from one load to the next.
    PageLoadSequence loads;
    EXPECT_EQ(told(loads, c.steps), c.expected);
    EXPECT_EQ(loads.refused(), c.refused);
  }
}

}  // namespace
}  // namespace shell::gtk
