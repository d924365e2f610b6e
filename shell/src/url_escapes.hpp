#pragma once

// The system URL parsers (GLib's, Windows' IUri) normalise escapes: "%41"
// becomes "A", "%2f" becomes "%2F". The program compares paths as the engine
// wrote them, so the '%' of every escape is escaped before parsing and the
// escapes are restored after.

#include <string>
#include <string_view>

namespace shell::url_escapes {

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

}  // namespace shell::url_escapes
