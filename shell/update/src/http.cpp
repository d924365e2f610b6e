/*
 * Fetches one URL with libcurl and holds the body in memory, within a size limit and an optional
 * deadline. http_get puts a Transfer on its stack, and curl_easy_perform blocks while it hands
 * on_write the body piece by piece. The callback can only tell curl to stop, so it records the
 * reason as a flag in Transfer, and http_get reads those flags before curl's own code. An answer
 * outside 2xx comes back as a response, not an error, so callers must check the status.
 */
#include "shell/update/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace shell::update {

namespace {

// Above this the announced size is not trusted for a single up-front allocation.
constexpr std::uint64_t kMaxReserve = std::uint64_t{4} << 30;

// The global setup runs once per process and its result is kept, so a failed start is reported
// again to each later request, not retried. call_once also makes other threads wait until the
// first has finished.
Result<void> init_curl() {
  static std::once_flag once;
  static CURLcode status = CURLE_OK;
  std::call_once(once, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (status != CURLE_OK) return error(std::string("HTTP client: ") + curl_easy_strerror(status));
  return success();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Shared by http_get and on_write for a single request. `handle` and `on_body` are borrowed and
// must stay valid until curl_easy_perform returns. At most one of the three failure flags is set,
// as each ends the transfer.
struct Transfer {
  CURL* handle = nullptr;
  const BodyObserver* on_body = nullptr;
  std::uint64_t max_body = 0;
  HttpResponse response;
  bool started = false;
  bool not_2xx = false;
  bool too_large = false;
  bool out_of_memory = false;
};

bool is_2xx(long status) {
  return status >= 200 && status <= 299;
}

// Returning a count other than n ends the transfer with a write error. An answer with an empty
// body does not get here, so http_get cannot rely on this function for the status.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The headers are complete when the first piece of body arrives, so status and length are
  // checked once, before anything is stored.
  if (!t.started) {
    t.started = true;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.response.status);
    // Nobody reads the body of a failed answer.
    if (!is_2xx(t.response.status)) {
      t.not_2xx = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // curl reports -1 when the server gave no length. content_length then stays empty and only the
    // running check below limits the body.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      t.response.content_length = static_cast<std::uint64_t>(length);
      if (*t.response.content_length > t.max_body) {
        t.too_large = true;
        return CURL_WRITEFUNC_ERROR;
      }
      // One allocation for the whole body keeps the peak at its size.
      if (*t.response.content_length <= std::min(t.max_body, kMaxReserve)) {
        try {
          t.response.body.reserve(static_cast<std::size_t>(*t.response.content_length));
        } catch (const std::bad_alloc&) {
          t.out_of_memory = true;
          return CURL_WRITEFUNC_ERROR;
        }
      }
    }
  }
  // Counts what has really arrived, since the length may be absent. With max_body 10, 8 bytes
  // stored and a piece of 4, 12 > 10 stops the transfer before the piece is added.
  if (t.response.body.size() + n > t.max_body) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // An exception must not travel through curl's C code, so a failed allocation becomes a flag.
  try {
    t.response.body.append(data, n);
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // The observer gets a piece only after it was stored. The view is valid just during the call, as
  // the buffer belongs to curl.
  if (t.on_body && *t.on_body) (*t.on_body)(std::string_view(data, n), t.response.content_length);
  return n;
}

}  // namespace

Result<HttpResponse> http_get(const HttpClientOptions& options, const std::string& url,
                              std::string_view accept, const BodyObserver& on_body,
                              const HttpLimits& limits) {
  auto too_slow = [&] {
    return error(limits.too_slow.empty()
                     ? "request to " + url + " failed: it did not finish in the time allowed"
                     : limits.too_slow);
  };
  // A little beyond the deadline: the HTTP client's timer and ours may
  // disagree by a moment, and a transfer it ends must be past the deadline.
  constexpr std::chrono::milliseconds kTimerSlack{50};
  std::optional<std::chrono::milliseconds> time_left;
  if (limits.deadline) {
    // Rounded up, so 0.3 ms left becomes 1 ms rather than 0, and curl gets 51 ms with the slack.
    // Zero or less fails before any request is made.
    time_left =
        std::chrono::ceil<std::chrono::milliseconds>(*limits.deadline - std::chrono::steady_clock::now());
    if (time_left->count() <= 0) return too_slow();
  }
  if (auto r = init_curl(); !r) return r.error_value();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return error("HTTP client: cannot create a request");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const std::string accept_header = "Accept: " + std::string(accept);
  headers.reset(curl_slist_append(nullptr, accept_header.c_str()));
  if (!headers) return error("HTTP client: out of memory");

  Transfer t;
  t.handle = h;
  t.on_body = &on_body;
  t.max_body = limits.max_body;
  char detail[CURL_ERROR_SIZE] = {};
  const char* protocols = options.allow_http ? "http,https" : "https";

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // curl keeps this pointer and does not copy the list, so `headers` must live through the
  // transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A redirect must not lead off HTTPS.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L);
  if (options.ca_file) {
    const std::string ca = options.ca_file->string();
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());  // copied by curl
    // Clears the default certificate directory, so that it is not consulted beside the given file.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // Keeps curl from using signals for its timeouts; they act on the whole process and do not suit
  // a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // This limit covers the entire transfer, connecting and redirects included. Without a deadline
  // no total limit is set.
  if (time_left)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>((*time_left + kTimerSlack).count()));
  // A stalled transfer ends; a slow one goes on until the deadline, if any.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Less than 1 byte per second for 60 seconds counts as stalled. curl reports it with the same
  // code as the total timeout.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

  const CURLcode code = curl_easy_perform(h);
  // Must come before the checks of `code`: on_write stopped this transfer itself, so curl reports
  // a write error although the status is usable. The body is empty here.
  if (t.not_2xx) return std::move(t.response);
  if (t.too_large) {
    return error(limits.too_large.empty()
                     ? "request to " + url + " failed: the response is larger than expected"
                     : limits.too_large);
  }
  if (t.out_of_memory) return error("request to " + url + " failed: not enough memory for the response");
  // The connect limit and the stall limit give this code too, so the clock decides. A connect
  // timeout after 30 seconds with minutes left falls through to the general error.
  if (code == CURLE_OPERATION_TIMEDOUT && limits.deadline &&
      std::chrono::steady_clock::now() >= *limits.deadline) {
    return too_slow();
  }
  if (code != CURLE_OK) {
    // `detail` says more than the fixed text for the code, but curl may leave it empty.
    return error("request to " + url + " failed: " + (detail[0] != '\0' ? detail : curl_easy_strerror(code)));
  }
  // on_write did not run if the body was empty, as with a 204, so the status is read here. A 404
  // without a body also ends up as a plain response this way.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (!t.response.content_length) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      t.response.content_length = static_cast<std::uint64_t>(length);
    }
  }
  return std::move(t.response);
}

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
