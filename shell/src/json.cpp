/*
 * Parses JSON text while bounding its nesting and noting repeated keys, checks and repairs UTF-8,
 * and writes JSON back as indented text. Parsing runs the library parser with a callback that sees
 * each container and key as it is read; syntax errors and excess depth both end as an empty
 * result. Writing recurses through the value from pretty, sending finite floats through float_text
 * and leaving the other scalars to the library's dump.
 */
#include "shell/json.hpp"

#include <charconv>
#include <cmath>
#include <set>

namespace shell::json {

namespace {

// Thrown from the parser callback to abandon the parse; returning false there would only drop the
// value and read on. It is not a Json::exception, so parse needs a separate catch for it.
struct TooDeep {};

}  // namespace

std::optional<Parsed> parse(std::string_view text) {
  Parsed out;
  // One set of seen keys per object still open, innermost last, so equal keys in different objects
  // do not count as duplicates.
  std::vector<std::set<std::string>> open_objects;
  auto track = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        break;
      case Json::parse_event_t::object_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open_objects.back().insert(key).second) {
            // The level counts open objects, not arrays: [{"a":1,"a":2}] records level 1 with "a".
            // A key written three times is recorded twice.
            out.duplicates.push_back({static_cast<int>(open_objects.size()), key});
          }
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    out.value = Json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
    // within bounds.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values past U+10FFFF. The bytes E0 80 AF decode to
    // 0x2F, below the 0x800 minimum for three bytes.
    if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  // The replace handler writes U+FFFD for bad bytes where the default one would throw; parsing the
  // quoted result then undoes the escaping.
  const std::string quoted = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(quoted).get<std::string>();
}

// Needs a finite value, since the parsing below relies on an exponent being present; write_pretty
// checks this first.
std::string float_text(double value) {
  // Shortest round-trip digits, laid out as the common shortest float
  // formatters (Ryu) do: plain decimals for moderate exponents, else
  // scientific with a bare exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "0.0";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits(sci.substr(0, e_at));
  if (digits.size() > 1) digits.erase(1, 1);  // the '.'
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is skipped.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  if (digits == "0") return out + "0.0";

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    // 1500 has digits "15" and point 4, so two zeros are added: "1500.0".
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // 12.5 has digits "125" and point 2, which splits them into "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00012 has digits "12" and point -3, so three zeros precede them.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1e16 has point 17 and lands here as "1e16", while 1e15 is still written out in full.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

namespace {

// The caller has already placed the cursor, so indent applies only to the lines started here:
// members go one level deeper, the closing bracket at indent itself.
void write_pretty(const OrderedJson& value, int indent, std::string& out) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * level), ' ');
  };
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        out += OrderedJson(key).dump();
        out += ": ";
        write_pretty(member, indent + 1, out);
      }
      newline(indent);
      out += '}';
      return;
    }
    case OrderedJson::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        write_pretty(element, indent + 1, out);
      }
      newline(indent);
      out += ']';
      return;
    }
    case OrderedJson::value_t::number_float: {
      const double d = value.get<double>();
      // JSON has no notation for infinity or NaN.
      out += std::isfinite(d) ? float_text(d) : "null";
      return;
    }
    default:
      out += value.dump();
      return;
  }
}

}  // namespace

std::string pretty(const OrderedJson& value) {
  std::string out;
  write_pretty(value, 0, out);
  return out;
}

}  // namespace shell::json
