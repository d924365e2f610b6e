#pragma once

// JSON is nlohmann::json. This adds the one thing the readers of our files
// need on top: a strict parse that also reports keys given twice.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct DuplicateKey {
  int depth;  // 1 for a member of the top-level object, 2 one level below, ...
  std::string key;
};

struct Parsed {
  Json value;                            // for duplicates, the last value wins
  std::vector<DuplicateKey> duplicates;  // every key seen twice in one object
};

// Arrays and objects nested deeper than this make a text unreadable: copying
// and writing a value recurse, and a hostile file must not exhaust the stack.
inline constexpr int kMaxDepth = 128;

// Pretty text with a two-space indent, members in the value's order and no
// final newline. A float is written in the shortest form that reads back to
// the same value and always as a float: 1.0, 0.1, 1e-7, 1e16, 1.5e300.
// Throws Json::type_error for a string that is not valid UTF-8.
std::string pretty(const OrderedJson& value);
// One float in that form (finite values only).
std::string float_text(double value);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF): only such text can go into a JSON document.
bool valid_utf8(std::string_view s);

// `text` as valid UTF-8: whatever is not is replaced by U+FFFD, so that it
// can go into a JSON document.
std::string replace_invalid_utf8(std::string_view text);

// Parses one complete JSON text: only white space may follow the value.
// None on a syntax error, invalid UTF-8, a number out of range or nesting
// deeper than kMaxDepth.
std::optional<Parsed> parse(std::string_view text);

}  // namespace shell::json
