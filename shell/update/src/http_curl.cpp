#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <utility>

#include "http_body.hpp"
#include "shell/update/http.hpp"

namespace shell::update {

namespace {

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

using detail::BodySink;
using detail::BodyVerdict;

struct Transfer {
  CURL* handle = nullptr;
  BodySink* sink = nullptr;
  bool started = false;
  BodyVerdict verdict = BodyVerdict::more;
};

// The answer's status and announced length are known once its body begins.
BodyVerdict start(BodySink& sink, CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::optional<std::uint64_t> announced;
  curl_off_t length = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    announced = static_cast<std::uint64_t>(length);
  }
  return sink.start(status, announced);
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.started) {
    t.started = true;
    t.verdict = start(*t.sink, t.handle);
    if (t.verdict != BodyVerdict::more) return CURL_WRITEFUNC_ERROR;
  }
  t.verdict = t.sink->piece(std::string_view(data, n));
  return t.verdict == BodyVerdict::more ? n : CURL_WRITEFUNC_ERROR;
}

}  // namespace

Result<HttpResponse> http_get(const HttpClientOptions& options, const std::string& url,
                              std::string_view accept, const BodyObserver& on_body,
                              const HttpLimits& limits) {
  auto too_slow = [&] { return error(detail::too_slow_text(url, limits)); };
  // A little beyond the deadline: the HTTP client's timer and ours may
  // disagree by a moment, and a transfer it ends must be past the deadline.
  constexpr std::chrono::milliseconds kTimerSlack{50};
  std::optional<std::chrono::milliseconds> time_left;
  if (limits.deadline) {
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

  BodySink sink(on_body, limits.max_body);
  Transfer t;
  t.handle = h;
  t.sink = &sink;
  char message[CURL_ERROR_SIZE] = {};
  const char* protocols = options.allow_http ? "http,https" : "https";

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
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
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  if (time_left)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>((*time_left + kTimerSlack).count()));
  // A stalled transfer ends; a slow one goes on until the deadline, if any.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);

  const CURLcode code = curl_easy_perform(h);
  if (t.verdict == BodyVerdict::not_2xx) return std::move(sink.response);
  if (t.verdict != BodyVerdict::more) return error(detail::verdict_text(t.verdict, url, limits));
  if (code == CURLE_OPERATION_TIMEDOUT && limits.deadline &&
      std::chrono::steady_clock::now() >= *limits.deadline) {
    return too_slow();
  }
  if (code != CURLE_OK) {
    return error("request to " + url +
                 " failed: " + (message[0] != '\0' ? message : curl_easy_strerror(code)));
  }
  // An empty body never reached the writer.
  if (!t.started) (void)start(sink, h);
  return std::move(sink.response);
}

}  // namespace shell::update
