#pragma once

// The backend's decisions that need no display: where a navigation goes,
// what a request for a new window reports, which page loads the program is
// told of (the drag strip's hit test and the crash rule are
// shell/web_engine.hpp's, shared with Windows).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "shell/clock.hpp"
#include "shell/url.hpp"
#include "shell/web_engine.hpp"
#include "shell/webview.hpp"
#include "shell/window.hpp"

namespace shell::gtk {

// Packaged content is served from this origin, through our own URI scheme.
inline constexpr const char* kPackagedScheme = "app";
inline constexpr const char* kPackagedOrigin = "app://localhost/";

// The schemes the engine loads itself; any other goes to the desktop.
bool engine_scheme(const std::string& scheme);

enum class NavigationVerdict { use, ignore, hand_to_desktop };

// A navigation as the engine's policy asks about it, for any frame alike:
// the engine does not say which frame navigates. The program's hook is asked
// once the engine names the main frame's load (PageLoadSequence).
struct NavigationRequest {
  std::string target;
  bool user_gesture = false;
  // The opener plug-in hands links the engine cannot load to the desktop.
  bool desktop_opens_links = false;
  // WindowDesc::reserved_path.
  std::string reserved_path;
};

// What the engine cannot load is never loaded; it goes to the desktop's
// handler for the user's own click where the program lets links open there,
// never for a script alone. A navigation to the reserved path is never
// loaded either: refused here, before the engine sends its request or asks
// the page whether it may leave, it leaves the page exactly as it was. The
// engine does not say which frame it comes from, so none reaches the hook.
NavigationVerdict decide_navigation(const NavigationRequest& request);

// A page asks for a new window on two routes, and the program's new-window
// hook hears of both; neither opens a window.
// - policy: a link or form aimed at another window (target="_blank") is a
//   new-window navigation policy decision ("decide-policy"), ignored there,
//   so that the engine never goes on to the second route for it.
// - create: a script's window.open() reaches "create" directly; opened
//   without an address, the window would have shown about:blank.
enum class NewWindowRoute { policy, create };
NewWindowRequest new_window_report(NewWindowRoute route, const char* uri, bool user_gesture);

// The main frame's page loads as the program is told of them. The engine
// reports no address at a load's start that can be trusted (it may still be
// the page being left), and its navigation policy is asked for every frame:
// a load is named by the first of the engine's main-frame-only events that
// carries its address (the main resource's request, the main frame's
// response, the commit, a failure, the end). Only then is the navigation
// hook asked, and the program told of the start. A load the hook refused is
// never shown and never told. A failed load ends with its own address, and
// the engine's error page that follows (it starts at the failed address) is
// presentation: neither asked about nor told.
class PageLoadSequence {
 public:
  // The address the view shows from the start on, for the error page only.
  std::optional<std::string> started(const char* engine_url);
  // True the first time the started load is named: the hook is to be asked.
  bool named();
  // The hook's answer on the named load, or on a server's redirect of it.
  void answer(bool allowed);
  bool refused() const { return refused_; }
  void failed(std::string failing_url, bool shows_error_page);
  std::optional<std::string> finished(const char* engine_url);

  // Counts the loads started: an answer about an earlier page is stale.
  std::uint64_t serial() const { return serial_; }

 private:
  std::uint64_t serial_ = 0;
  bool unnamed_ = false;
  bool refused_ = false;
  bool announced_ = false;
  std::string failed_url_;
  std::string error_page_url_;
  bool in_error_page_ = false;
};

}  // namespace shell::gtk
