// The backend's decisions that need no display.

#include "policy.hpp"

namespace shell::gtk {

bool engine_scheme(const std::string& scheme) {
  for (const char* s : {"http", "https", "about", "data", "blob", "file", kPackagedScheme}) {
    if (scheme == s) return true;
  }
  return false;
}

NavigationVerdict decide_navigation(const NavigationRequest& request, const NavigationHook& hook) {
  auto parsed = Url::parse(request.target);
  if (hook && !request.to_error_page && parsed && !hook(*parsed)) return NavigationVerdict::ignore;
  // The engine loads no mail or other program's addresses: as a browser
  // does, such a link goes to the desktop's handler and the page stays.
  if (parsed && !engine_scheme(parsed->scheme())) {
    return request.desktop_opens_links ? NavigationVerdict::hand_to_desktop : NavigationVerdict::ignore;
  }
  return NavigationVerdict::use;
}

std::string new_window_report(NewWindowRoute route, const char* uri) {
  if (route == NewWindowRoute::create) return uri && *uri ? uri : "about:blank";
  return uri ? uri : "";
}

void PageLoadSequence::failed(std::string failing_url, bool shows_error_page) {
  failed_url_ = std::move(failing_url);
  error_page_url_ = shows_error_page ? failed_url_ : std::string();
}

PageLoadSequence::Started PageLoadSequence::started(const char* engine_url) {
  ++serial_;
  Started out;
  out.url = pending_url_.empty() ? (engine_url ? engine_url : "") : pending_url_;
  pending_url_.clear();
  in_error_page_ = leads_to_error_page(out.url);
  error_page_url_.clear();
  out.reported = !in_error_page_;
  return out;
}

std::optional<std::string> PageLoadSequence::finished(const char* engine_url) {
  if (in_error_page_) {
    in_error_page_ = false;
    return std::nullopt;
  }
  std::string url = failed_url_.empty() ? (engine_url ? engine_url : "") : failed_url_;
  failed_url_.clear();
  return url;
}

bool in_drag_strip(const std::optional<DragStrip>& strip, const StripView& view, double x, double y) {
  if (!strip || !view.bar_shown) return false;
  double height = strip->height * view.zoom;
  double right = strip->right_inset * view.zoom;
  return x >= 0 && y >= 0 && y < height && x < view.width - right;
}

std::string unreachable_page(std::string page, std::string_view reason) {
  std::string line;
  for (char c : reason) {
    switch (c) {
      case '&':
        line += "&amp;";
        break;
      case '<':
        line += "&lt;";
        break;
      case '>':
        line += "&gt;";
        break;
      case '"':
        line += "&quot;";
        break;
      case '\n':
      case '\r':
        line += ' ';
        break;
      default:
        line += c;
    }
  }
  const std::string_view marker = "{{reason}}";
  if (auto at = page.find(marker); at != std::string::npos) page.replace(at, marker.size(), line);
  return page;
}

CrashReloads::Verdict CrashReloads::crashed(TimePoint now) {
  if (stopped_) return Verdict::stay_stopped;
  while (!reloads_.empty() && now - reloads_.front() >= kWindow) reloads_.pop_front();
  if (static_cast<int>(reloads_.size()) >= kMaxReloads) {
    stopped_ = true;
    return Verdict::stop;
  }
  reloads_.push_back(now);
  return Verdict::reload;
}

void CrashReloads::refreshed() {
  stopped_ = false;
  reloads_.clear();
}

}  // namespace shell::gtk
