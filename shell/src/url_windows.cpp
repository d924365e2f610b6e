// Url on Windows: the system's RFC 3986 parser (IUri, urlmon) splits the
// text as written, without its canonicalisation (escapes kept as in url.cpp); what GLib's GUri does on
// Linux beyond splitting (dot segments, the web schemes' default ports and
// empty paths, the host and escape rules) is done here, so that both read a
// URL alike (shell/tests/url_test.cpp runs on both).

#include <windows.h>

#include <urlmon.h>
#include <ws2tcpip.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/url.hpp"
#include "shell/windows.hpp"
#include "url_escapes.hpp"

namespace shell {

namespace {

using url_escapes::escape_escapes;
using url_escapes::is_hex;
using url_escapes::unescape;

struct WebScheme {
  std::string_view name;
  int port;
};
constexpr std::array<WebScheme, 5> kWeb = {{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
}};

const WebScheme* web_scheme(std::string_view scheme) {
  for (const auto& s : kWeb) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

// A host of a web URL: not empty, and none of the code points the URL
// standard forbids in hosts.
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

bool is_ipv6_address(const std::string& host) {
  IN6_ADDR address{};
  return InetPtonA(AF_INET6, host.c_str(), &address) == 1;
}

// Every '%' starts an escape of two hex digits.
bool escapes_well_formed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]))) return false;
  }
  return true;
}

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto next = in.find('/', in.front() == '/' ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

struct ComRelease {
  void operator()(IUnknown* p) const { p->Release(); }
};

std::optional<std::string> property(IUri* uri, Uri_PROPERTY which) {
  BSTR value = nullptr;
  if (uri->GetPropertyBSTR(which, &value, 0) != S_OK) {
    if (value) SysFreeString(value);
    return std::nullopt;
  }
  std::string text = windows::narrow(std::wstring_view(value, SysStringLen(value)));
  SysFreeString(value);
  return unescape(text);
}

struct Parts {
  std::string scheme;
  std::optional<std::string> userinfo;
  std::optional<std::string> host;
  bool ipv6 = false;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<Parts> split(std::string_view text) {
  if (!escapes_well_formed(text)) return std::nullopt;
  const std::wstring wide = windows::widen(escape_escapes(text));
  IUri* raw = nullptr;
  constexpr DWORD kAsWritten = Uri_CREATE_NO_CANONICALIZE | Uri_CREATE_CRACK_UNKNOWN_SCHEMES |
                               Uri_CREATE_NO_DECODE_EXTRA_INFO | Uri_CREATE_NO_PRE_PROCESS_HTML_URI |
                               Uri_CREATE_NO_IE_SETTINGS | Uri_CREATE_NO_ENCODE_FORBIDDEN_CHARACTERS;
  if (FAILED(CreateUri(wide.c_str(), kAsWritten, 0, &raw)) || !raw) return std::nullopt;
  std::unique_ptr<IUri, ComRelease> uri(raw);

  Parts p;
  auto scheme = property(uri.get(), Uri_PROPERTY_SCHEME_NAME);
  if (!scheme || scheme->empty()) return std::nullopt;
  p.scheme = *scheme;
  for (char& c : p.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // An authority only where the text has one: "scheme://".
  const std::string_view rest = text.substr(p.scheme.size() + 1);
  if (rest.starts_with("//")) {
    p.host = property(uri.get(), Uri_PROPERTY_HOST).value_or("");
    DWORD host_type = Uri_HOST_UNKNOWN;
    uri->GetHostType(&host_type);
    p.ipv6 = host_type == Uri_HOST_IPV6;
    if (auto userinfo = property(uri.get(), Uri_PROPERTY_USER_INFO); userinfo && !userinfo->empty())
      p.userinfo = userinfo;
    // The port only as written: IUri also reports the scheme's default.
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos &&
        colon + 1 < authority.size()) {
      DWORD port = 0;
      if (uri->GetPort(&port) != S_OK || port > 65535) return std::nullopt;
      p.port = static_cast<int>(port);
    }
  }
  p.path = remove_dot_segments(property(uri.get(), Uri_PROPERTY_PATH).value_or(""));
  // Present though empty ("?", "#") is not the same as absent.
  if (auto q = property(uri.get(), Uri_PROPERTY_QUERY); q && q->starts_with("?")) p.query = q->substr(1);
  if (auto f = property(uri.get(), Uri_PROPERTY_FRAGMENT); f && f->starts_with("#"))
    p.fragment = f->substr(1);
  if (!p.query && text.find('?') != std::string_view::npos && text.find('?') < text.find('#')) p.query = "";
  if (!p.fragment && text.find('#') != std::string_view::npos) p.fragment = "";
  return p;
}

// The URL written from its parts, in the form parse() keeps.
std::string join(const Parts& p) {
  std::string out = p.scheme + ":";
  if (p.host) {
    out += "//";
    if (p.userinfo) out += *p.userinfo + "@";
    out += p.ipv6 ? "[" + *p.host + "]" : *p.host;
    const WebScheme* web = web_scheme(p.scheme);
    if (p.port && !(web && *p.port == web->port)) out += ":" + std::to_string(*p.port);
  }
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto parts = split(text);
  if (!parts) return std::nullopt;
  Parts& p = *parts;
  // Anything else in brackets would not read back as the same URL.
  if (p.host && p.host->find(':') != std::string::npos && !is_ipv6_address(*p.host)) return std::nullopt;
  if (p.host && p.host->find(':') != std::string::npos) p.ipv6 = true;
  if (const WebScheme* web = web_scheme(p.scheme)) {
    if (!p.host || (!p.ipv6 && !plain_host(*p.host))) return std::nullopt;
    if (p.path.empty()) p.path = "/";
    if (!p.port) p.port = web->port;
  }
  // Dot segments can leave a path that starts with "//" and no host
  // ("app:/..//h/x"); that text would read back with a host.
  if (!p.host && p.path.starts_with("//")) return std::nullopt;
  Url u;
  u.text_ = join(p);
  u.scheme_ = std::move(p.scheme);
  u.userinfo_ = std::move(p.userinfo);
  u.host_ = std::move(p.host);
  u.port_ = p.port;
  u.path_ = std::move(p.path);
  u.query_ = std::move(p.query);
  u.fragment_ = std::move(p.fragment);
  return u;
}

std::optional<Url> Url::with_host(std::string_view host) const {
  if (!host_ || !plain_host(host)) return std::nullopt;
  Parts p{scheme_, userinfo_, std::string(host), false, port_, path_, query_, fragment_};
  auto out = parse(join(p));
  if (!out || out->host() != p.host) return std::nullopt;
  return out;
}

std::optional<Url> Url::with_path(std::string_view path) const {
  // The new path is taken as serialised: it cannot hold a query or a
  // fragment, and after a host it must be empty or start with "/".
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (host_ && !path.empty() && path.front() != '/') return std::nullopt;
  if (!host_ && path.starts_with("//")) return std::nullopt;
  const bool ipv6 = host_ && host_->find(':') != std::string::npos;
  Parts p{scheme_, userinfo_, host_, ipv6, port_, std::string(path), std::nullopt, std::nullopt};
  auto out = parse(join(p));
  if (!out || out->host() != host_) return std::nullopt;
  return out;
}

}  // namespace shell
