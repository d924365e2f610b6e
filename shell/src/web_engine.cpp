// Decisions that every real web engine backend makes alike.

#include "shell/web_engine.hpp"

#include <cmath>

#include "shell/log.hpp"
#include "shell/url.hpp"

namespace shell {

// Leading slashes are dropped, so "/" and "" both give index.html. When no asset matches, only key
// is filled in.
PackagedResponse packaged_response(const std::map<std::string, std::string>& assets, std::string_view path) {
  PackagedResponse out;
  while (path.starts_with('/')) path.remove_prefix(1);
  out.key = path.empty() ? "index.html" : std::string(path);
  auto it = assets.find(out.key);
  if (it == assets.end()) return out;
  // Points into assets, so the map must outlive the response.
  out.body = &it->second;
  auto ends = [&](std::string_view suffix) { return out.key.ends_with(suffix); };
  out.content_type = "application/octet-stream";
  if (ends(".html")) out.content_type = "text/html; charset=utf-8";
  if (ends(".png")) out.content_type = "image/png";
  if (ends(".css")) out.content_type = "text/css";
  if (ends(".js")) out.content_type = "text/javascript";
  return out;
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

std::optional<std::string> error_page_for(const std::map<std::string, std::string>& assets,
                                          const std::string& page_name, std::string_view reason) {
  if (page_name.empty()) return std::nullopt;
  auto page = assets.find(page_name);
  if (page == assets.end()) return std::nullopt;
  return unreachable_page(page->second, reason);
}

std::string cannot_load_line(std::string_view url, std::string_view reason) {
  return "[shell] cannot load " + address_for_log(url) + ": " + std::string(reason);
}

std::string popup_address(std::string_view requested) {
  return requested.empty() ? "about:blank" : std::string(requested);
}

bool TopLevelLoads::allowed(std::uint64_t id, std::string url) {
  const bool starts = !told_.contains(id);
  told_[id] = std::move(url);
  return starts;
}

std::optional<std::string> TopLevelLoads::completed(std::uint64_t id) {
  auto it = told_.find(id);
  if (it == told_.end()) return std::nullopt;
  std::string url = std::move(it->second);
  told_.erase(it);
  return url;
}

bool in_drag_strip(const std::optional<DragStrip>& strip, const StripView& view, double x, double y) {
  if (!strip || !view.bar_shown) return false;
  auto edge = [&](double css) {
    return view.whole_pixels ? std::lround(css * view.scale) : css * view.scale;
  };
  return x >= 0 && y >= 0 && y < edge(strip->height) && x < view.width - edge(strip->right_inset);
}

bool on_reserved_path(std::string_view reserved_path, const std::string& url) {
  if (reserved_path.empty()) return false;
  auto parsed = Url::parse(url);
  return parsed && parsed->path().find(reserved_path) != std::string::npos;
}

// reloads_ holds the times of recent reloads, oldest first. Those at least kWindow old are
// dropped; if kMaxReloads remain, this crash sets stopped_, and later ones get stay_stopped until
// refreshed() clears the state.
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

std::optional<std::string> CrashReloads::line(Verdict verdict, std::string_view why) {
  switch (verdict) {
    case Verdict::reload:
      return "[shell] web process " + std::string(why) + ": reloading the page";
    case Verdict::stop:
      // The extra one is the crash that was not answered with a reload.
      return "[shell] web process " + std::string(why) + " " + std::to_string(kMaxReloads + 1) +
             " times within a minute: not reloading the page until it is refreshed";
    case Verdict::stay_stopped:
      // No text here, so repeated crashes after the stop add no further lines.
      break;
  }
  return std::nullopt;
}

}  // namespace shell
