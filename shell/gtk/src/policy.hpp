#pragma once

// The backend's decisions that need no display: where a navigation goes,
// what a request for a new window reports, which page loads the program is
// told of, whether a press falls on the page's drag strip, and whether a
// crashed page is loaded again.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "shell/clock.hpp"
#include "shell/url.hpp"
#include "shell/webview.hpp"
#include "shell/window.hpp"

namespace shell::gtk {

// Packaged content is served from this origin, through our own URI scheme.
inline constexpr const char* kPackagedScheme = "app";
inline constexpr const char* kPackagedOrigin = "app://localhost/";

// The schemes the engine loads itself; any other goes to the desktop.
bool engine_scheme(const std::string& scheme);

enum class NavigationVerdict { use, ignore, hand_to_desktop };

struct NavigationRequest {
  std::string target;
  // The engine's error page for a load that just failed: presentation, not
  // a navigation of the page's, so the program's hook is not asked.
  bool to_error_page = false;
  // The opener plug-in hands links the engine cannot load to the desktop.
  bool desktop_opens_links = false;
};

// The program's hook may refuse a navigation; what the engine cannot load
// is never loaded, and goes to the desktop's handler where the program
// lets links open there.
NavigationVerdict decide_navigation(const NavigationRequest& request, const NavigationHook& hook);

// A page asks for a new window on two routes, and the program's new-window
// hook hears of both; neither opens a window.
// - policy: a link or form aimed at another window (target="_blank") is a
//   new-window navigation policy decision ("decide-policy"), ignored there,
//   so that the engine never goes on to the second route for it.
// - create: a script's window.open() reaches "create" directly; opened
//   without an address, the window would have shown about:blank.
enum class NewWindowRoute { policy, create };
std::string new_window_report(NewWindowRoute route, const char* uri);

// The page loads the program is told of, from the engine's load events: a
// load starts at the address let through (the engine may still report the
// page being left), a failed load ends with its own address, and the
// engine's error page that follows is presentation, neither started nor
// finished. A cancelled load shows no error page.
class PageLoadSequence {
 public:
  void navigation_used(std::string target) { pending_url_ = std::move(target); }
  void failed(std::string failing_url, bool shows_error_page);
  bool leads_to_error_page(const std::string& target) const {
    return !error_page_url_.empty() && target == error_page_url_;
  }

  struct Started {
    std::string url;  // the view's address from now on
    bool reported = true;
  };
  // `engine_url` is what the engine reports as the view's address, or null.
  Started started(const char* engine_url);
  std::optional<std::string> finished(const char* engine_url);

  // Counts the loads started: an answer about an earlier page is stale.
  std::uint64_t serial() const { return serial_; }

 private:
  std::uint64_t serial_ = 0;
  std::string pending_url_;
  std::string failed_url_;
  std::string error_page_url_;
  bool in_error_page_ = false;
};

// What the hit test needs of the view.
struct StripView {
  bool bar_shown = false;  // the page's title bar is there
  double zoom = 1;
  double width = 0;  // in device-independent pixels
};

// Whether a press at (x, y) in the view is on the page's drag strip.
bool in_drag_strip(const std::optional<DragStrip>& strip, const StripView& view, double x, double y);

// The packaged page shown when a page cannot be reached, with its
// "{{reason}}" replaced by the engine's reason as one line of text.
std::string unreachable_page(std::string page, std::string_view reason);

// Whether a crashed web process's page is loaded again: a page that crashes
// its process each time it loads would otherwise spin the machine for ever.
class CrashReloads {
 public:
  static constexpr int kMaxReloads = 3;
  static constexpr auto kWindow = std::chrono::minutes(1);

  enum class Verdict { reload, stop, stay_stopped };

  // A crash at `now`: reload, or stop (say so once) until the next load
  // that the program asks for.
  Verdict crashed(TimePoint now);
  // The user (or the program for them) loads a page again.
  void refreshed();

 private:
  std::deque<TimePoint> reloads_;
  bool stopped_ = false;
};

}  // namespace shell::gtk
