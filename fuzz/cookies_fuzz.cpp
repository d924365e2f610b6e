// cookies.json is read back at every start: any bytes must give either no
// cookies or a list that survives a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrum/session/cookie_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cookies = ostrum::parse_stored_cookies(text);
  if (!cookies) return 0;
  if (cookies->empty()) std::abort();
  auto again = ostrum::parse_stored_cookies(ostrum::stored_cookies_to_text(*cookies));
  if (!again || *again != *cookies) std::abort();
  (void)ostrum::cookie_fingerprint(*cookies);
  return 0;
}
