#include "shell/url.hpp"

#include <glib.h>

#include <array>
#include <memory>

namespace shell {

namespace {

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

std::optional<std::string> opt(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  UriPtr uri(g_uri_parse(owned.c_str(), kFlags, nullptr));
  if (!uri) return std::nullopt;
  Url u;
  u.scheme_ = g_uri_get_scheme(uri.get());
  u.userinfo_ = opt(g_uri_get_userinfo(uri.get()));
  u.host_ = opt(g_uri_get_host(uri.get()));
  int port = g_uri_get_port(uri.get());
  if (port >= 0) u.port_ = port;
  u.path_ = g_uri_get_path(uri.get());
  u.query_ = opt(g_uri_get_query(uri.get()));
  u.fragment_ = opt(g_uri_get_fragment(uri.get()));
  if (is_web_scheme(u.scheme_)) {
    if (!u.host_) return std::nullopt;
    // IPv6 literals come back without brackets.
    bool ipv6 = u.host_->find(':') != std::string::npos;
    if (!ipv6 && !plain_host(*u.host_)) return std::nullopt;
  }
  char* s = g_uri_to_string(uri.get());
  u.text_ = s;
  g_free(s);
  return u;
}

std::optional<Url> Url::with_host(std::string_view host) const {
  if (!host_ || !plain_host(host)) return std::nullopt;
  std::string h(host);
  UriPtr uri(g_uri_build(kFlags, scheme_.c_str(), userinfo_ ? userinfo_->c_str() : nullptr, h.c_str(),
                         port_.value_or(-1), path_.c_str(), query_ ? query_->c_str() : nullptr,
                         fragment_ ? fragment_->c_str() : nullptr));
  char* s = g_uri_to_string(uri.get());
  std::string text = s;
  g_free(s);
  auto out = parse(text);
  if (!out || out->host() != h) return std::nullopt;
  return out;
}

std::optional<Url> Url::with_path(std::string_view path) const {
  std::string p(path);
  UriPtr uri(g_uri_build(kFlags, scheme_.c_str(), userinfo_ ? userinfo_->c_str() : nullptr,
                         host_ ? host_->c_str() : nullptr, port_.value_or(-1), p.c_str(), nullptr, nullptr));
  char* s = g_uri_to_string(uri.get());
  std::string text = s;
  g_free(s);
  return parse(text);
}

}  // namespace shell
