/*
 * Parses, prints and orders semantic versions. parse_version runs a Parser once from left to
 * right, and each step either consumes its part of the text or returns an error naming that part.
 * The comparison goes through the three numbers, then the pre-release, then the build metadata.
 * Identifiers stay text, so numeric ones can have any length without overflowing.
 */
#include "shell/update/semver.hpp"

#include <algorithm>

namespace shell::update {

namespace {

// Plain range tests ignore the locale and also work for negative char values, for which
// std::isdigit is undefined.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty string too; identifiers from the parser are never empty.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// The whole character at `i`: quoting one byte of a multi-byte character
// would make the message itself invalid UTF-8.
std::string quoted_char(std::string_view s, std::size_t i) {
  // Plain char may be signed, and then the comparisons with 0xE0 and the like would never match.
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  }
  std::size_t end = i + 1;
  while (end < s.size() && end < i + length && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  return "'" + std::string(s.substr(i, end - i)) + "'";
}

// Holds a view, so the text must outlive the parser. i_ is the next unread character and never
// moves back, so one parser serves one run.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Version> run() {
    if (s_.empty()) return error("empty string, expected a semantic version");
    Version v;
    auto major = number("major version number");
    if (!major) return major.error_value();
    if (auto r = dot("major version number"); !r) return r.error_value();
    auto minor = number("minor version number");
    if (!minor) return minor.error_value();
    if (auto r = dot("minor version number"); !r) return r.error_value();
    auto patch = number("patch version number");
    if (!patch) return patch.error_value();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    const char* last = "patch version number";
    // The hyphen has to be tested before the plus: in "1.2.3+a-b" the hyphen belongs to the build
    // metadata, and no pre-release is read.
    if (at('-')) {
      ++i_;
      auto pre = identifiers("pre-release identifier", true);
      if (!pre) return pre.error_value();
      v.pre = std::move(*pre);
      last = "pre-release identifier";
    }
    if (at('+')) {
      ++i_;
      auto build = identifiers("build metadata", false);
      if (!build) return build.error_value();
      v.build = std::move(*build);
      last = "build metadata";
    }
    if (i_ < s_.size()) {
      return error("unexpected character " + quoted_char(s_, i_) + " after the " + last);
    }
    return v;
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  Result<std::uint64_t> number(const std::string& what) {
    if (i_ == s_.size()) return error("unexpected end of input while parsing the " + what);
    if (!is_digit(s_[i_])) {
      return error("unexpected character " + quoted_char(s_, i_) + " while parsing the " + what);
    }
    const std::size_t start = i_;
    std::uint64_t value = 0;
    bool too_large = false;
    for (; i_ < s_.size() && is_digit(s_[i_]); ++i_) {
      const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      // Tests before multiplying whether the result would fit. With 1844674407370955161 read so
      // far, a further 5 gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
      // 1844674407370955160 and sets the flag.
      if (value > (UINT64_MAX - digit) / 10) too_large = true;
      // May wrap after an overflow, which is defined for unsigned values; the result is then
      // discarded. Reading on lets the leading zero error take precedence.
      value = value * 10 + digit;
    }
    if (i_ - start > 1 && s_[start] == '0') return error("invalid leading zero in the " + what);
    if (too_large) return error("the " + what + " is too large");
    return value;
  }

  Result<void> dot(const std::string& after) {
    if (i_ == s_.size()) return error("unexpected end of input after the " + after);
    if (s_[i_] != '.') return error("unexpected character " + quoted_char(s_, i_) + " after the " + after);
    ++i_;
    return success();
  }

  // Reads identifiers separated by dots, and a dot must be followed by another, so "1.0.0-a."
  // fails. With numeric_rules "01" is refused, while "0" and "0a" pass.
  Result<std::vector<std::string>> identifiers(const std::string& what, bool numeric_rules) {
    std::vector<std::string> out;
    for (;;) {
      const std::size_t start = i_;
      while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
      std::string_view ident = s_.substr(start, i_ - start);
      if (ident.empty()) {
        if (i_ == s_.size()) return error("unexpected end of input while parsing the " + what);
        return error("unexpected character " + quoted_char(s_, i_) + " while parsing the " + what);
      }
      if (numeric_rules && ident.size() > 1 && ident[0] == '0' && all_digits(ident)) {
        return error("invalid leading zero in the " + what);
      }
      out.emplace_back(ident);
      if (!at('.')) return out;
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Numeric identifiers of any length: by value, and for build metadata (where
// leading zeros are allowed) by written length after that.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // For a text of zeros the search gives npos, which is clamped to the size and leaves an empty
  // view.
  auto trim = [](std::string_view s) { return s.substr(std::min(s.find_first_not_of('0'), s.size())); };
  const std::string_view ta = trim(a), tb = trim(b);
  // Without leading zeros the longer number is the larger, so "9" ranks below "10"; at equal
  // length, text order is numeric order.
  if (auto c = ta.size() <=> tb.size(); c != 0) return c;
  if (auto c = ta.compare(tb) <=> 0; c != 0) return c;
  // Only leading zeros can still differ: "01" ranks above "1".
  return a.size() <=> b.size();
}

// Numeric identifiers rank below alphanumeric ones; a shorter list that is a
// prefix of a longer one ranks below it.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Compares by byte value, so upper case comes first and "RC" ranks below "beta".
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

std::string Version::str() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out.append(1, '-').append(join(pre));
  if (!build.empty()) out.append(1, '+').append(join(build));
  return out;
}

Result<Version> parse_version(std::string_view text) {
  return Parser(text).run();
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Needs its own test, because compare_identifiers ranks an empty list lowest, whereas 1.0.0 must
  // rank above 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Semantic versioning ignores build metadata for precedence; here it breaks ties, so 1.0.0+2 is
  // newer than 1.0.0+1.
  return compare_identifiers(a.build, b.build);
}

}  // namespace shell::update
