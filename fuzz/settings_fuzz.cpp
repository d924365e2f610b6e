// Arbitrary bytes as settings.json: the reader must never crash, and whatever
// it accepts must survive a write and a re-read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tray/settings.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tray::parse_settings(text);
  if (!parsed) return 0;

  // Null bounds count as absent, so the reader never keeps one.
  check(!parsed->window_bounds || !parsed->window_bounds->is_null());
  const double opacity = tray::normalise_opacity(parsed->opacity);
  check(opacity >= 0.35 && opacity <= 1.0);
  check(tray::normalise_opacity(opacity) == opacity);

  const std::string written = tray::settings_to_text(*parsed);
  check(written.size() >= 2 && written.front() == '{' && written.back() == '}');
  check(written.rfind("{\n  \"opacity\": ", 0) == 0);

  const auto reread = tray::parse_settings(written);
  check(reread.has_value());
  check(*reread == *parsed);
  check(tray::settings_to_text(*reread) == written);
  check(tray::settings_to_json(*reread) == tray::settings_to_json(*parsed));
  return 0;
}
