#pragma once

// What both HTTP clients do with an answer: only a 2xx body is read, the size
// limit holds for the announced length and for what arrives, and an announced
// length is allocated once; the redirects they follow and how they word a
// failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/update/http.hpp"

namespace shell::update::detail {

inline constexpr int kMaxRedirects = 10;
inline constexpr const char* kTooManyRedirects = "more than 10 redirects";

inline bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "request to <url> failed: <why>".
std::string failed_text(const std::string& url, std::string_view why);

enum class BodyVerdict { more, not_2xx, too_large, out_of_memory };

class BodySink {
 public:
  BodySink(const BodyObserver& on_body, std::uint64_t max_body) : on_body_(on_body), max_body_(max_body) {}

  // The status and the announced length (if any) are known.
  BodyVerdict start(long status, std::optional<std::uint64_t> length);
  BodyVerdict piece(std::string_view data);

  HttpResponse response;

 private:
  const BodyObserver& on_body_;
  std::uint64_t max_body_;
};

// The caller's text for a limit that ended the transfer, or a generic one.
std::string too_slow_text(const std::string& url, const HttpLimits& limits);
std::string verdict_text(BodyVerdict verdict, const std::string& url, const HttpLimits& limits);

}  // namespace shell::update::detail
