#include <gio/gio.h>
#include <libsoup/soup.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http_body.hpp"
#include "shell/glib/handles.hpp"
#include "shell/update/http.hpp"

namespace shell::update {

namespace {

using detail::BodySink;
using detail::BodyVerdict;
using glib::GRef;
using glib::GUriPtr;
using glib::OwnedError;

constexpr auto kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);
// A stalled connection or transfer ends; a slow one goes on until the
// deadline, if any.
constexpr guint kStallSeconds = 60;

// The session's sources belong to this thread, never to the UI loop's
// default context.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

 private:
  GMainContext* context_;
};

// The calls block, so the deadline cancels them from a thread of its own.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::optional<std::chrono::steady_clock::time_point> at) {
    if (!at) return;
    watcher_ = std::thread([this, cancellable, at = *at] {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, at, [this] { return done_; })) return;
      passed_ = true;
      g_cancellable_cancel(cancellable);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool passed_ = false;
  std::thread watcher_;
};

struct Trust {
  const HttpClientOptions* options;
  GUri* uri;
};

// Only what the switches allow: invalid certificates still need the right
// host name unless invalid host names are allowed too.
gboolean on_accept_certificate(SoupMessage*, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                               gpointer data) {
  const auto& trust = *static_cast<const Trust*>(data);
  const auto& o = *trust.options;
  if (!o.accept_invalid_certs && !o.accept_invalid_hostnames) return FALSE;
  // A failed chain need not list every fault: look at the name itself.
  const int port = g_uri_get_port(trust.uri);
  auto identity = GRef<GSocketConnectable>::adopt(
      g_network_address_new(g_uri_get_host(trust.uri), static_cast<guint16>(port > 0 ? port : 443)));
  const bool name_matches =
      (g_tls_certificate_verify(certificate, identity.get(), nullptr) & G_TLS_CERTIFICATE_BAD_IDENTITY) == 0;
  const bool chain_faults = (errors & ~G_TLS_CERTIFICATE_BAD_IDENTITY) != 0;
  if (chain_faults && !o.accept_invalid_certs) return FALSE;
  if (!name_matches && !o.accept_invalid_hostnames) return FALSE;
  return TRUE;
}

bool allowed_scheme(GUri* uri, bool allow_http) {
  const char* scheme = g_uri_get_scheme(uri);
  return g_ascii_strcasecmp(scheme, "https") == 0 || (allow_http && g_ascii_strcasecmp(scheme, "http") == 0);
}

std::optional<std::uint64_t> announced_length(SoupMessage* msg) {
  SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
  if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return std::nullopt;
  return static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
}

}  // namespace

Result<HttpResponse> http_get(const HttpClientOptions& options, const std::string& url,
                              std::string_view accept, const BodyObserver& on_body,
                              const HttpLimits& limits) {
  auto failed = [&](std::string_view why) { return error(detail::failed_text(url, why)); };
  if (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline) {
    return error(detail::too_slow_text(url, limits));
  }

  ThreadContext context;
  auto session = GRef<SoupSession>::adopt(soup_session_new_with_options(
      "user-agent", options.user_agent.c_str(), "timeout", kStallSeconds, nullptr));
  // The body as served: the announced length is what the limit holds against.
  soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
  if (options.ca_file) {
    OwnedError err;
    auto database = GRef<GTlsDatabase>::adopt(g_tls_file_database_new(options.ca_file->c_str(), err.out()));
    if (!database)
      return error("HTTP client: cannot read " + options.ca_file->string() + ": " + err.message());
    soup_session_set_tls_database(session.get(), database.get());
  }
  auto cancellable = GRef<GCancellable>::adopt(g_cancellable_new());
  Deadline deadline(cancellable.get(), limits.deadline);
  auto ended = [&](const OwnedError& e) {
    if (e.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED) && deadline.passed()) {
      return error(detail::too_slow_text(url, limits));
    }
    return failed(e.message());
  };

  OwnedError err;
  GUriPtr uri(g_uri_parse(url.c_str(), kUriFlags, err.out()));
  if (!uri) return failed(err.message());
  const std::string accept_text(accept);
  BodySink sink(on_body, limits.max_body);

  for (int redirects = 0;; ++redirects) {
    // The address given, and every redirect, stays on HTTPS.
    if (!allowed_scheme(uri.get(), options.allow_http)) {
      return failed(std::string("the protocol \"") + g_uri_get_scheme(uri.get()) + "\" is not allowed");
    }
    auto msg = GRef<SoupMessage>::adopt(soup_message_new_from_uri(SOUP_METHOD_GET, uri.get()));
    soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);
    soup_message_headers_replace(soup_message_get_request_headers(msg.get()), "Accept", accept_text.c_str());
    Trust trust{&options, uri.get()};
    g_signal_connect(msg.get(), "accept-certificate", G_CALLBACK(on_accept_certificate), &trust);

    auto in =
        GRef<GInputStream>::adopt(soup_session_send(session.get(), msg.get(), cancellable.get(), err.out()));
    if (!in) return ended(err);
    const guint status = soup_message_get_status(msg.get());

    if (detail::is_redirect(status)) {
      const char* location =
          soup_message_headers_get_one(soup_message_get_response_headers(msg.get()), "Location");
      if (location) {
        g_input_stream_close(in.get(), nullptr, nullptr);
        if (redirects == detail::kMaxRedirects) return failed(detail::kTooManyRedirects);
        GUriPtr next(g_uri_parse_relative(uri.get(), location, kUriFlags, err.out()));
        if (!next) return failed("the redirect's address: " + err.message());
        uri = std::move(next);
        continue;
      }
    }

    BodyVerdict verdict = sink.start(static_cast<long>(status), announced_length(msg.get()));
    std::vector<char> buffer(256 * 1024);
    while (verdict == BodyVerdict::more) {
      const gssize n =
          g_input_stream_read(in.get(), buffer.data(), buffer.size(), cancellable.get(), err.out());
      if (n < 0) return ended(err);
      if (n == 0) break;
      verdict = sink.piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    // Closing an unread stream drops the connection: a refused body is not read on.
    g_input_stream_close(in.get(), nullptr, nullptr);
    if (verdict == BodyVerdict::more || verdict == BodyVerdict::not_2xx) return std::move(sink.response);
    return error(detail::verdict_text(verdict, url, limits));
  }
}

}  // namespace shell::update
