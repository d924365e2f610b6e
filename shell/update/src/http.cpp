#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "http_body.hpp"
#include "shell/update/http.hpp"

namespace shell::update {

namespace detail {

namespace {

// Above this the announced size is not trusted for a single up-front allocation.
constexpr std::uint64_t kMaxReserve = std::uint64_t{4} << 30;

bool is_2xx(long status) {
  return status >= 200 && status <= 299;
}

}  // namespace

BodyVerdict BodySink::start(long status, std::optional<std::uint64_t> length) {
  response.status = status;
  // Nobody reads the body of a failed answer.
  if (!is_2xx(status)) return BodyVerdict::not_2xx;
  response.content_length = length;
  if (!length) return BodyVerdict::more;
  if (*length > max_body_) return BodyVerdict::too_large;
  // One allocation for the whole body keeps the peak at its size.
  if (*length <= std::min(max_body_, kMaxReserve)) {
    try {
      response.body.reserve(static_cast<std::size_t>(*length));
    } catch (const std::bad_alloc&) {
      return BodyVerdict::out_of_memory;
    }
  }
  return BodyVerdict::more;
}

BodyVerdict BodySink::piece(std::string_view data) {
  if (response.body.size() + data.size() > max_body_) return BodyVerdict::too_large;
  try {
    response.body.append(data);
  } catch (const std::bad_alloc&) {
    return BodyVerdict::out_of_memory;
  }
  if (on_body_) on_body_(data, response.content_length);
  return BodyVerdict::more;
}

std::string failed_text(const std::string& url, std::string_view why) {
  return "request to " + url + " failed: " + std::string(why);
}

std::string too_slow_text(const std::string& url, const HttpLimits& limits) {
  return limits.too_slow.empty() ? failed_text(url, "it did not finish in the time allowed")
                                 : limits.too_slow;
}

std::string verdict_text(BodyVerdict verdict, const std::string& url, const HttpLimits& limits) {
  if (verdict == BodyVerdict::too_large) {
    return limits.too_large.empty() ? failed_text(url, "the response is larger than expected")
                                    : limits.too_large;
  }
  return failed_text(url, "not enough memory for the response");
}

}  // namespace detail

// Gives text such as "404 Not Found"; a code outside the table, such as 299, gives "299 <unknown
// status code>".
std::string status_text(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace shell::update
