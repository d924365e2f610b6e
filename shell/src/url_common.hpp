#pragma once

// What both URL parsers (GLib's on Linux, IUri on Windows) need besides the
// system's: the host rule of web URLs, and keeping escapes as written.

#include <string>
#include <string_view>

namespace shell::url_common {

// A host of a web URL: not empty, and none of the code points the URL
// standard forbids in hosts (GLib alone would accept "exa mple.com").
inline bool plain_host(std::string_view host) {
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

// The system parsers normalise escapes ("%41" becomes "A", "%2f" becomes
// "%2F"), but the program compares paths as the engine wrote them: the '%' of
// every escape is escaped before parsing and the escapes restored after.
inline bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline bool escape_at(std::string_view text, std::size_t i) {
  return text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
}

// A bare '%' is an error for the parsers, so each "%25" followed by two hex
// digits in their output comes from here.
inline std::string escape_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (escape_at(text, i)) out += "25";
  }
  return out;
}

inline std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text.substr(i, 3) == "%25" && i + 4 < text.size() && is_hex(text[i + 3]) && is_hex(text[i + 4]))
      i += 2;
  }
  return out;
}

}  // namespace shell::url_common
