#pragma once

// Decisions that every real web engine backend makes alike: which packaged
// file answers a request, the page shown when one cannot be reached, what a
// pop-up reports, which top-level loads the program is told of, whether a
// press falls on the page's drag strip, and whether a crashed page is
// loaded again.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/clock.hpp"
#include "shell/webview.hpp"
#include "shell/window.hpp"

namespace shell {

// The answer to a request for packaged content, by the request's path.
struct PackagedResponse {
  std::string key;                    // the packaged file's name ("index.html" for "/")
  const std::string* body = nullptr;  // null: not packaged
  std::string content_type;
};

PackagedResponse packaged_response(const std::map<std::string, std::string>& assets, std::string_view path);

// The packaged page shown when a page cannot be reached, with its
// "{{reason}}" replaced by the engine's reason as one line of text.
std::string unreachable_page(std::string page, std::string_view reason);

// The program's page for a load that found no server: the window's
// packaged unreachable page (`page_name`) with the reason; none where the
// window has none, and the engine's own page shows.
std::optional<std::string> error_page_for(const std::map<std::string, std::string>& assets,
                                          const std::string& page_name, std::string_view reason);
// The diagnostic line of such a load, without the address's query, where
// sign-in tokens travel.
std::string cannot_load_line(std::string_view url, std::string_view reason);

// The address a pop-up reports: window.open() without one would have shown
// about:blank.
std::string popup_address(std::string_view requested);

// The top-level loads the program was told of, by the engine's navigation
// id, with the address each has now. A server's redirect is asked about
// again, but it is the same load: the program is told of its start once.
class TopLevelLoads {
 public:
  // The navigation hook allowed `url` for load `id`: true when the load
  // starts (the program is told), false for a redirect of a told one.
  bool allowed(std::uint64_t id, std::string url);
  // The hook refused: a refused redirect ends its load untold.
  void refused(std::uint64_t id) { told_.erase(id); }
  // The load completed: its address now, if the program was told of it.
  std::optional<std::string> completed(std::uint64_t id);
  // The engine was made anew: no load of the old one completes.
  void clear() { told_.clear(); }

 private:
  std::map<std::uint64_t, std::string> told_;
};

// An engine's own names for a cookie's SameSite, read and written alike; a
// name it has beyond these three reads as lax, the browsers' default.
template <class Kind>
struct SameSiteNames {
  Kind none, strict, lax;

  SameSite read(Kind kind) const {
    if (kind == none) return SameSite::none;
    if (kind == strict) return SameSite::strict;
    return SameSite::lax;
  }
  Kind write(SameSite value) const {
    switch (value) {
      case SameSite::none:
        return none;
      case SameSite::strict:
        return strict;
      case SameSite::lax:
        break;
    }
    return lax;
  }
};

// What the drag strip's hit test needs of the view.
struct StripView {
  bool bar_shown = false;  // the page's title bar is there
  double scale = 1;        // the strip's CSS pixels to the point's units
  double width = 0;        // the view's width, in the point's units
  // The point is in whole device pixels: the strip's edges are rounded to
  // them.
  bool whole_pixels = false;
};

// Whether a press at (x, y) in the view is on the page's drag strip.
bool in_drag_strip(const std::optional<DragStrip>& strip, const StripView& view, double x, double y);
// Whether `url` is on the page's reserved path to the program
// (WindowDesc::reserved_path; none when that is empty).
bool on_reserved_path(std::string_view reserved_path, const std::string& url);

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

  // The diagnostic line for a verdict, `why` saying what the process did
  // ("crashed"); none when nothing is to be said.
  static std::optional<std::string> line(Verdict verdict, std::string_view why);

 private:
  std::deque<TimePoint> reloads_;
  bool stopped_ = false;
};

}  // namespace shell
