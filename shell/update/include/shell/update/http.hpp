#pragma once

// The update facility's HTTP client: GET with redirects, TLS verified, bodies
// held in memory. On Linux it is libsoup, the engine's own HTTP stack, whose
// pages the engine's network process already holds; on Windows WinHTTP.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell::update {

struct HttpClientOptions {
  std::string user_agent;
  // Also plain http:// for the request and its redirects (otherwise HTTPS only).
  bool allow_http = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // Tests only: the one authority trusted, in place of the system's.
  std::optional<std::filesystem::path> ca_file;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // 2xx answers only
  std::optional<std::uint64_t> content_length;
};

// Sees each piece of a 2xx body as it arrives, with the announced total size.
using BodyObserver = std::function<void(std::string_view chunk, std::optional<std::uint64_t> total)>;

// What one request may take. Hitting a limit ends the transfer with the
// caller's text (a generic one when it gives none).
struct HttpLimits {
  std::uint64_t max_body = std::numeric_limits<std::uint64_t>::max();
  std::string too_large;
  // Everything, redirects and the whole body included, is over by then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string too_slow;
};

// GET `url` with the given Accept header. Only the body of a 2xx answer is
// read (at most `limits.max_body` bytes; an announced larger size fails at
// once); other answers end the transfer once their status is known.
// Connection, TLS and transfer failures are errors.
Result<HttpResponse> http_get(const HttpClientOptions& options, const std::string& url,
                              std::string_view accept, const BodyObserver& on_body = {},
                              const HttpLimits& limits = {});

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);

}  // namespace shell::update
