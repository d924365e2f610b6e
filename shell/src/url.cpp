#include "shell/url.hpp"

#include <arpa/inet.h>
#include <glib.h>

#include <array>
#include <memory>

#include "url_escapes.hpp"

namespace shell {

namespace {

using url_escapes::escape_escapes;
using url_escapes::unescape;

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

constexpr GUriFlags kFlags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE);

bool is_web_scheme(const std::string& scheme) {
  static const std::array<const char*, 5> kWeb = {"http", "https", "ws", "wss", "ftp"};
  for (const char* s : kWeb) {
    if (scheme == s) return true;
  }
  return false;
}

// A host of a web URL: not empty, and none of the code points the URL
// standard forbids in hosts (GLib alone would accept "exa mple.com").
bool plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return false;
    switch (c) {
      case '#':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '^':
      case '|':
      case '%':
        return false;
      default:
        break;
    }
  }
  return true;
}

// GLib gives IPv6 literals without brackets and writes brackets back only
// around a real address.
bool is_ipv6_address(const std::string& host) {
  in6_addr address{};
  return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::optional<std::string> opt(const char* s) {
  if (!s) return std::nullopt;
  return unescape(s);
}

// The text of a URL built from parts; none when GLib cannot join them.
std::optional<std::string> build(const std::string& scheme, const std::optional<std::string>& userinfo,
                                 const std::optional<std::string>& host, std::optional<int> port,
                                 const std::string& path, const std::optional<std::string>& query,
                                 const std::optional<std::string>& fragment) {
  auto c = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
  UriPtr uri(g_uri_build(kFlags, scheme.c_str(), c(userinfo), c(host), port.value_or(-1), path.c_str(),
                         c(query), c(fragment)));
  char* s = g_uri_to_string(uri.get());
  if (!s) return std::nullopt;
  std::string text = s;
  g_free(s);
  return text;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string owned = escape_escapes(text);
  UriPtr uri(g_uri_parse(owned.c_str(), kFlags, nullptr));
  if (!uri) return std::nullopt;
  Url u;
  u.scheme_ = g_uri_get_scheme(uri.get());
  u.userinfo_ = opt(g_uri_get_userinfo(uri.get()));
  u.host_ = opt(g_uri_get_host(uri.get()));
  int port = g_uri_get_port(uri.get());
  if (port >= 0) u.port_ = port;
  u.path_ = unescape(g_uri_get_path(uri.get()));
  u.query_ = opt(g_uri_get_query(uri.get()));
  u.fragment_ = opt(g_uri_get_fragment(uri.get()));
  // Anything else in brackets (an address with a zone, "[:%25x:1]") would not
  // read back as the same URL.
  if (u.host_ && u.host_->find(':') != std::string::npos && !is_ipv6_address(*u.host_)) return std::nullopt;
  if (is_web_scheme(u.scheme_)) {
    if (!u.host_) return std::nullopt;
    // IPv6 literals come back without brackets.
    bool ipv6 = u.host_->find(':') != std::string::npos;
    if (!ipv6 && !plain_host(*u.host_)) return std::nullopt;
  }
  // Dot segments can leave a path that starts with "//" and no host
  // ("app:/..//h/x"); GLib cannot write that back, as it would read as a host.
  if (!u.host_ && u.path_.starts_with("//")) return std::nullopt;
  char* s = g_uri_to_string(uri.get());
  if (!s) return std::nullopt;
  u.text_ = unescape(s);
  g_free(s);
  return u;
}

std::optional<Url> Url::with_host(std::string_view host) const {
  if (!host_ || !plain_host(host)) return std::nullopt;
  std::string h(host);
  auto text = build(scheme_, userinfo_, h, port_, path_, query_, fragment_);
  if (!text) return std::nullopt;
  auto out = parse(*text);
  if (!out || out->host() != h) return std::nullopt;
  return out;
}

std::optional<Url> Url::with_path(std::string_view path) const {
  // The new path is taken as serialised: it cannot hold a query or a
  // fragment, and after a host it must be empty or start with "/".
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (host_ && !path.empty() && path.front() != '/') return std::nullopt;
  if (!host_ && path.starts_with("//")) return std::nullopt;
  auto text = build(scheme_, userinfo_, host_, port_, std::string(path), std::nullopt, std::nullopt);
  if (!text) return std::nullopt;
  auto out = parse(*text);
  if (!out || out->host() != host_) return std::nullopt;
  return out;
}

}  // namespace shell
