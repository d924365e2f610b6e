#include "shell/log.hpp"

#include <cstdio>
#include <string>

#include "shell/app.hpp"

namespace shell {

void log_line(const App& app, std::string_view line) {
  app.diagnostic(line);
}

void log_error(const App& app, std::string_view what, std::string_view error_text) {
  std::string line(what);
  line += ' ';
  line += printable(error_text);
  app.diagnostic(line);
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls, in UTF-8.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[++i]));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string address_for_log(std::string_view url) {
  // As written (a parser would add a default port or encode what it holds),
  // up to a query or a fragment.
  std::string out(url.substr(0, url.find_first_of("?#")));
  if (const auto scheme_end = out.find("://"); scheme_end != std::string::npos) {
    const auto start = scheme_end + 3;
    const auto authority = std::string_view(out).substr(start, out.find('/', start) - start);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) out.erase(start, at + 1);
  }
  return printable(out);
}

}  // namespace shell
