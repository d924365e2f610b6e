/*
 * Checks reading JSON text and writing it back. The parser gives a value together with a list of
 * the keys repeated within one object, or nothing at all when the text is rejected. Tables of
 * cases cover duplicates and rejected texts, and generated texts probe the nesting limit. The
 * writing side covers single floats, which are parsed again to show that nothing is lost, and
 * indented output.
 */
#include "shell/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "case_name.hpp"

namespace shell::json {
namespace {

using Dups = std::vector<std::pair<int, std::string>>;

struct DuplicateCase {
  const char* name;
  const char* text;
  const char* value;  // what the text means once duplicates are resolved
  // Depth and key of each repeat, in the order reported; the outermost object has depth 1.
  Dups duplicates;
};

class JsonDuplicates : public ::testing::TestWithParam<DuplicateCase> {};

// A key seen three times gives two entries, one for each repeat. When an object is replaced, its
// members aren't merged: {"x":1} followed by {"y":2} leaves only y.
TEST_P(JsonDuplicates, ReportsEachRepeatedKeyAndKeepsTheLastValue) {
  const auto& c = GetParam();
  auto parsed = parse(c.text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->value, Json::parse(c.value));
  Dups seen;
  for (const auto& d : parsed->duplicates) seen.emplace_back(d.depth, d.key);
  EXPECT_EQ(seen, c.duplicates);
}

// In the last case the inner "a" is no repeat, being at depth 2. The outer "a" after it is one, so
// the keys seen outside must survive the closing of the inner object.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDuplicates,
    ::testing::Values(
        DuplicateCase{"TopLevel", R"({"a":1,"a":2})", R"({"a":2})", {{1, "a"}}},
        DuplicateCase{"ThreeTimes", R"({"a":1,"a":2,"a":3})", R"({"a":3})", {{1, "a"}, {1, "a"}}},
        DuplicateCase{"Nested", R"({"a":{"b":1,"b":2},"b":3})", R"({"a":{"b":2},"b":3})", {{2, "b"}}},
        DuplicateCase{"ObjectReplacedWhole", R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})", {{1, "a"}}},
        // The same key in different objects is no duplicate.
        DuplicateCase{"SameKeyInSiblingObjects",
                      R"({"k":[{"x":1},{"x":2}],"o":{"k":0}})",
                      R"({"k":[{"x":1},{"x":2}],"o":{"k":0}})",
                      {}},
        DuplicateCase{"AfterANestedObjectCloses", R"({"a":{"a":1},"a":2})", R"({"a":2})", {{1, "a"}}}),
    testing::CaseName{});

struct TextCase {
  const char* name;
  std::string text;
};

class JsonRejects : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonRejects, GivesNone) {
  EXPECT_FALSE(parse(GetParam().text));
}

// 1e400 is well-formed JSON but beyond the largest double, about 1.8e308, so it is rejected and
// not turned into infinity.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRejects,
    ::testing::Values(TextCase{"TrailingText", R"({"a":1} x)"}, TextCase{"SecondValue", R"({"a":1} {})"},
                      TextCase{"TrailingComment", R"({"a":1} // note)"},
                      TextCase{"TruncatedObject", R"({"a":)"}, TextCase{"UnclosedObject", R"({"a":1)"},
                      TextCase{"TruncatedString", R"({"a":"b)"}, TextCase{"TrailingComma", R"({"a":1,})"},
                      TextCase{"InvalidUtf8InString", "{\"a\":\"\xc3\x28\"}"},
                      TextCase{"StrayContinuationByte", "\"\x80\""}, TextCase{"HugeNumber", "1e400"},
                      TextCase{"HugeNegativeNumberInObject", R"({"a":-1e400})"}, TextCase{"Empty", ""},
                      TextCase{"OnlySpace", " \n"}),
    testing::CaseName{});

// A depth of 2 with brackets gives "[[1]]".
std::string nested(int depth, const std::string& open, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "1";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonParse, NestingIsLimited) {
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    SCOPED_TRACE(open);
    EXPECT_TRUE(parse(nested(shell::json::kMaxDepth, open, close)));
    EXPECT_FALSE(parse(nested(shell::json::kMaxDepth + 1, open, close)));
    // Far past the limit, where a parser recursing once per level could run out of stack; it has
    // to give up in time.
    EXPECT_FALSE(parse(nested(200000, open, close)));
  }
}

TEST(JsonFloatText, ShortestRoundTripAlwaysAFloat) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345678.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e21, "1e21"},
      {-1e300, "-1e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  // The table pins where the notation changes: 1e15 is written out but 1e16 is not, and 1e-5 is
  // written out but 1e-6 is not.
  for (auto [value, text] : cases) {
    EXPECT_EQ(shell::json::float_text(value), text);
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(back->value.is_number_float()) << text;
    // Equality treats 0.0 and -0.0 as the same, so the sign of zero is checked by the text
    // comparison alone.
    EXPECT_EQ(back->value.get<double>(), value) << text;
  }
}

TEST(JsonPretty, TwoSpaceIndentInMemberOrder) {
  auto value = shell::json::OrderedJson::parse(
      R"({"b": [1, 2.0, {}, [], "t\u00e9\n"], "a": {"z": null, "y": true}, "e": {}, "n": -3})");
  // Members keep their order from the input, b before a. Empty containers stay on one line, 2.0
  // keeps its fraction, and the é is written as itself while the line break stays escaped.
  EXPECT_EQ(shell::json::pretty(value), R"({
  "b": [
    1,
    2.0,
    {},
    [],
    "té\n"
  ],
  "a": {
    "z": null,
    "y": true
  },
  "e": {},
  "n": -3
})");
  EXPECT_EQ(shell::json::pretty(shell::json::OrderedJson::array()), "[]");
  EXPECT_EQ(shell::json::pretty(shell::json::OrderedJson(0.5)), "0.5");
}

TEST(JsonParse, AcceptsWhiteSpaceAroundTheValue) {
  auto parsed = parse(" \t\r\n{\"a\":[1,2]} \t\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->value, Json::parse(R"({"a":[1,2]})"));
  EXPECT_TRUE(parsed->duplicates.empty());
}

}  // namespace
}  // namespace shell::json
