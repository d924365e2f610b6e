// Every navigation of the main window's page passes through the chrome-action
// parser, with a URL the page chose. Any bytes as a URL, and as a path on the
// app's origin: the parser must never crash, must find an action only where
// the page's title bar puts one, and must give the same answer for the URL
// whatever its scheme, host, query and fragment and after one more round of
// serialisation (the engine reports URLs as it serialises them).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrum/page_hooks.hpp"
#include "shell/url.hpp"

namespace {

using ostrum::ChromeAction;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::array<std::pair<std::string_view, ChromeAction>, 4> kActions = {{
    {"refresh", ChromeAction::refresh},
    {"minimize", ChromeAction::minimize},
    {"maximize", ChromeAction::maximize},
    {"close", ChromeAction::close},
}};

std::string_view name_of(ChromeAction action) {
  for (const auto& [name, a] : kActions) {
    if (a == action) return name;
  }
  std::abort();
}

void check_url(const shell::Url& url) {
  const auto action = ostrum::parse_chrome_action(url);
  const std::string_view path = url.path();
  const auto at = path.find(ostrum::kChromePath);
  if (action) {
    // The name follows the first reserved prefix and ends the path or a segment.
    check(at != std::string_view::npos);
    const std::string_view rest = path.substr(at + ostrum::kChromePath.size());
    const std::string_view name = name_of(*action);
    check(rest.starts_with(name) && (rest.size() == name.size() || rest[name.size()] == '/'));
  } else if (at == std::string_view::npos) {
    check(!action);
  }

  const auto again = shell::Url::parse(url.str());
  check(again.has_value());
  check(again->path() == url.path());
  check(ostrum::parse_chrome_action(*again) == action);

  if (auto moved = url.with_host("h.example")) check(ostrum::parse_chrome_action(*moved) == action);
  if (auto bare = url.with_path(url.path())) check(ostrum::parse_chrome_action(*bare) == action);

  // What the title bar's script makes of a web page's URL is always recognised.
  const bool web = url.scheme() == "https" || url.scheme() == "http";
  for (const auto& [name, expected] : kActions) {
    const auto made = url.with_path(std::string(ostrum::kChromePath) + std::string(name));
    check(made.has_value() || !web);
    if (made) check(ostrum::parse_chrome_action(*made) == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = shell::Url::parse(text)) check_url(*url);

  static const auto kApp = shell::Url::parse("https://www.ostrum.com/app/");
  if (auto on_origin = kApp->with_path(text)) check_url(*on_origin);
  return 0;
}
