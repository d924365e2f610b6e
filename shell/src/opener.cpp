#include "shell/opener.hpp"

#include <algorithm>
#include <array>

#include "shell/url.hpp"

namespace shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A field name as a mail program reads it: escapes decoded, any case.
std::string field_name(std::string_view field) {
  std::string name;
  for (std::size_t i = 0; i < field.size() && field[i] != '='; ++i) {
    char c = field[i];
    if (c == '%' && i + 2 < field.size() && hex_value(field[i + 1]) >= 0 && hex_value(field[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(field[i + 1]) * 16 + hex_value(field[i + 2]));
      i += 2;
    }
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return name;
}

}  // namespace

std::string plain_mail_link(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != "mailto") return url;
  static const std::array<std::string_view, 5> kKept = {"to", "cc", "bcc", "subject", "body"};
  std::string_view rest = std::string_view(url).substr(url.find(':') + 1);
  rest = rest.substr(0, rest.find('#'));
  auto q = rest.find('?');
  std::string out = "mailto:" + std::string(rest.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string_view query = rest.substr(q + 1);
  char separator = '?';
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (std::find(kKept.begin(), kKept.end(), field_name(field)) == kKept.end()) continue;
    out += separator;
    out += field;
    separator = '&';
  }
  return out;
}

Result<void> check_openable(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed) return Error{"not a URL: " + url};
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return Error{"refusing to open a " + scheme + ": address"};
  }
  return success();
}

}  // namespace shell
