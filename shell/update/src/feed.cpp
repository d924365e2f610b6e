#include "shell/update/feed.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "shell/json.hpp"
#include "shell/url.hpp"

namespace shell::update {

namespace {

using nlohmann::json;

// Compares with the ASCII range directly, so neither the locale nor the sign of char matters, as
// they would with std::isdigit.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of "{{" or "%7B%7B" (closing: "}}" or "%7D%7D"; hex in either case) at `i`; 0 when none.
std::size_t braces_at(std::string_view s, std::size_t i, bool closing) {
  const char brace = closing ? '}' : '{';
  const char hex = closing ? 'D' : 'B';
  std::size_t n = 0;
  // Each of the two braces is matched on its own, so a mix is accepted: "{%7B" adds 1 and then 3
  // and returns 4. A single brace gives 0.
  for (int k = 0; k < 2; ++k) {
    if (i + n < s.size() && s[i + n] == brace) {
      n += 1;
    } else if (i + n + 2 < s.size() && s[i + n] == '%' && s[i + n + 1] == '7' &&
               std::toupper(static_cast<unsigned char>(s[i + n + 2])) == hex) {
      n += 3;
    } else {
      return 0;
    }
  }
  return n;
}

// Has three outcomes: an error for a wrong type, an empty optional when the key is missing or
// null, and otherwise the string. Callers test the Result first and then the optional inside it.
// An empty string counts as present.
Result<std::optional<std::string>> optional_string(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return error(std::string("invalid type for `") + key + "`: expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_string(const json& object, const char* key,
                                    std::string (*missing)(const char* key)) {
  auto value = optional_string(object, key);
  if (!value) return value.error_value();
  if (!*value) return error(missing(key));
  return std::move(**value);
}

std::string missing_field(const char* key) {
  return std::string("missing field `") + key + "`";
}

// The `url` and `signature` of an entry, or of a release without platforms.
Result<ReleaseEntry> url_and_signature(const json& object, std::string (*missing)(const char* key)) {
  auto url = required_string(object, "url", missing);
  if (!url) return url.error_value();
  if (!Url::parse(*url)) return error("invalid value for `url`: `" + *url + "` is not an absolute URL");
  auto signature = required_string(object, "signature", missing);
  if (!signature) return signature.error_value();
  return ReleaseEntry{std::move(*url), std::move(*signature)};
}

Result<ReleaseEntry> parse_entry(const json& value) {
  if (!value.is_object()) return error("invalid type: expected an object with `url` and `signature`");
  return url_and_signature(value, missing_field);
}

// Takes one character out of `allowed` and steps over it. On failure `i` is left where it was; the
// position in the message counts from 0.
Result<void> literal(std::string_view s, std::size_t& i, std::string_view allowed, const char* what) {
  if (i >= s.size() || allowed.find(s[i]) == std::string_view::npos) {
    return error(std::string("expected ") + what + " at position " + std::to_string(i));
  }
  ++i;
  return success();
}

// A number of a date or time: `width` digits within [lo, hi], then the
// separator (`then`, named `then_text`) when one follows.
struct Component {
  const char* name;
  std::size_t width;
  int lo;
  int hi;
  std::string_view then = {};
  const char* then_text = nullptr;
};

constexpr Component kDate[] = {
    {"year", 4, 0, 9999, "-", "'-'"}, {"month", 2, 1, 12, "-", "'-'"}, {"day", 2, 1, 31}};
// 60 is a leap second.
constexpr Component kTime[] = {
    {"hour", 2, 0, 23, ":", "':'"}, {"minute", 2, 0, 59, ":", "':'"}, {"second", 2, 0, 60}};
constexpr Component kOffset[] = {{"offset hour", 2, 0, 23, ":", "':'"}, {"offset minute", 2, 0, 59}};

// Reads the components in turn from `i`.
template <std::size_t N>
Result<std::array<int, N>> components(std::string_view s, std::size_t& i, const Component (&list)[N]) {
  std::array<int, N> values{};
  for (std::size_t n = 0; n < N; ++n) {
    const Component& c = list[n];
    int value = 0;
    for (std::size_t k = 0; k < c.width; ++k, ++i) {
      if (i >= s.size() || !is_digit(s[i])) {
        return error(std::string("the '") + c.name + "' component could not be parsed");
      }
      value = value * 10 + (s[i] - '0');
    }
    if (value < c.lo || value > c.hi)
      return error(std::string("the '") + c.name + "' component is out of range");
    values[n] = value;
    if (c.then_text) {
      if (auto r = literal(s, i, c.then, c.then_text); !r) return r.error_value();
    }
  }
  return values;
}

// `month` must be 1 to 12, since it indexes the table unchecked; check_rfc3339 ensures this by
// reading it through field first. February has 29 days in 2000, which divides by 400, and 28 in
// 2100.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

// The more specific key comes first, because choose_entry takes the first match. For os "linux",
// arch "x86_64" and kind "deb" the list is "linux-x86_64-deb", "linux-x86_64".
std::vector<std::string> platform_keys(const Platform& platform) {
  std::vector<std::string> keys;
  const std::string base = platform.os + "-" + platform.arch;
  if (platform.installer_kind) keys.push_back(base + "-" + *platform.installer_kind);
  keys.push_back(base);
  return keys;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version,
                          const Platform& platform) {
  // The views point into the arguments, which outlive the call, so no value is copied until it is
  // inserted.
  const std::array<std::pair<std::string_view, std::string_view>, 4> values = {{
      {"current_version", current_version},
      {"target", platform.os},
      {"arch", platform.arch},
      {"bundle_type", platform.installer_kind ? std::string_view(*platform.installer_kind) : "unknown"},
  }};
  std::string out;
  out.reserve(endpoint.size());
  std::size_t i = 0;
  while (i < endpoint.size()) {
    bool replaced = false;
    // A value goes in only where opening braces, a known name and closing braces follow each other
    // directly. Unknown names, and forms with spaces such as "{{ arch }}", stay as they are.
    if (const std::size_t open = braces_at(endpoint, i, false); open > 0) {
      for (const auto& [name, value] : values) {
        const std::size_t after = i + open + name.size();
        // The braces matched, so i + open is at most the size and substr cannot throw. Near the
        // end it returns a shorter piece, which differs from the name.
        if (endpoint.substr(i + open, name.size()) != name) continue;
        if (const std::size_t close = braces_at(endpoint, after, true); close > 0) {
          out += value;
          // Going on after the closing braces means inserted text is not searched for placeholders
          // again.
          i = after + close;
          replaced = true;
          break;
        }
      }
    }
    // Copies one character rather than the whole pair, so a placeholder may still begin at the
    // next one: in "{{{arch}}" the first brace is kept and the rest is replaced.
    if (!replaced) out += endpoint[i++];
  }
  return out;
}

Result<void> check_rfc3339(std::string_view s) {
  std::size_t i = 0;
  auto date = components(s, i, kDate);
  if (!date) return date.error_value();
  const auto [year, month, day] = *date;
  if (day > days_in_month(year, month)) return error("the 'day' component is out of range");
  if (auto r = literal(s, i, "Tt", "'T'"); !r) return r;
  if (auto time = components(s, i, kTime); !time) return time.error_value();
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return error("the 'subsecond' component could not be parsed");
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else {
    if (auto r = literal(s, i, "+-", "'Z', '+' or '-'"); !r) return r;
    if (auto offset = components(s, i, kOffset); !offset) return offset.error_value();
  }
  if (i != s.size()) return error("unexpected trailing characters; the end of input was expected");
  return success();
}

Result<Release> parse_release(const json& document) {
  if (!document.is_object()) return error("invalid type: the release JSON must be an object");
  Release release;
  release.document = document;

  auto version = required_string(document, "version", missing_field);
  if (!version) return version.error_value();
  std::string_view text = *version;
  text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
  auto parsed = parse_version(text);
  if (!parsed) return with_prefix("invalid value for `version`:", parsed.error_value());
  release.version_text = std::string(text);
  release.version = std::move(*parsed);

  auto notes = optional_string(document, "notes");
  if (!notes) return notes.error_value();
  release.notes = std::move(*notes);

  auto pub_date = optional_string(document, "pub_date");
  if (!pub_date) return pub_date.error_value();
  if (*pub_date) {
    if (auto r = check_rfc3339(**pub_date); !r)
      return with_prefix("invalid value for `pub_date`:", r.error());
  }
  release.pub_date = std::move(*pub_date);

  auto platforms = document.find("platforms");
  if (platforms != document.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return error("invalid type for `platforms`: expected an object");
    PlatformEntries entries;
    for (const auto& [key, value] : platforms->items()) {
      auto entry = parse_entry(value);
      if (!entry) return with_prefix("invalid entry `" + key + "` in `platforms`:", entry.error_value());
      entries.emplace(key, std::move(*entry));
    }
    release.entries = std::move(entries);
    return release;
  }

  auto entry = url_and_signature(document, [](const char* key) {
    return std::string("the `") + key + "` field was not set on the updater response";
  });
  if (!entry) return entry.error_value();
  release.entries = std::move(*entry);
  return release;
}

Result<Release> parse_release_text(std::string_view body) {
  // Copying a value recurses once per level, and the release keeps a copy:
  // a feed nested thousands deep would exhaust the stack.
  struct TooDeep {};
  // `depth` counts the containers already open, so the outermost arrives with 0 and exactly
  // kMaxDepth levels pass. Throwing stops the parse at once; returning false would only drop the
  // value and read on.
  auto bounded = [](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::array_start || event == json::parse_event_t::object_start;
    if (opens && depth >= shell::json::kMaxDepth) throw TooDeep{};
    return true;
  };
  json document;
  try {
    document = json::parse(body, bounded);
  } catch (const json::exception& e) {
    return error(std::string("the release JSON could not be read: ") + e.what());
  } catch (const TooDeep&) {
    return error("the release JSON could not be read: nested deeper than " +
                 std::to_string(shell::json::kMaxDepth) + " levels");
  }
  return parse_release(document);
}

// A flat release names no platform, so the keys are ignored. Otherwise the order of `keys`
// decides, not that of the map. parse_release accepts an empty `platforms` object, which ends in
// the error below.
Result<ReleaseEntry> choose_entry(const Release& release, const std::vector<std::string>& keys) {
  if (const auto* flat = std::get_if<ReleaseEntry>(&release.entries)) return *flat;
  const auto& platforms = std::get<PlatformEntries>(release.entries);
  for (const auto& key : keys) {
    if (auto it = platforms.find(key); it != platforms.end()) return it->second;
  }
  std::string list = "[";
  for (const auto& key : keys) {
    if (list.size() > 1) list += ", ";
    list += "\"" + key + "\"";
  }
  list += "]";
  return error("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

}  // namespace shell::update
