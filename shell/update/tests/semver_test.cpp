/*
 * Checks that version texts are parsed strictly, printed back unchanged and ordered. Parsing gives
 * either a version or a message that names the part where it stopped, and the ordering test builds
 * its versions with the same parser. The order follows semantic versioning but goes further with
 * build metadata, which decides between versions that are otherwise equal.
 */
#include "shell/update/semver.hpp"

#include <gtest/gtest.h>

namespace shell::update {
namespace {

// Only the first hyphen starts the pre-release, so `x-y` stays one identifier. Build identifiers
// are kept as text, which lets `007` keep its zeros although a pre-release number may not have
// them.
TEST(ParseVersion, ReadsAllParts) {
  auto v = parse_version("1.20.300-rc.1.x-y+build.007");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 300u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));

  // Printing has to restore the text exactly. 18446744073709551615 is the largest unsigned 64-bit
  // value; one more is refused as too large in the next test.
  for (const char* text :
       {"0.0.0", "2.0.6", "1.0.0-0A.is.legal", "1.0.0--.0", "1.0.0+0.00", "18446744073709551615.0.0"}) {
    auto parsed = parse_version(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->str(), text);
  }
}

// The wording separates two states: `while parsing` means the part has no character yet, `after`
// means it was complete and something else was expected. So `2.0` ends after the minor number, but
// `2.0.` ends while parsing the patch number.
TEST(ParseVersion, RejectsWithReason) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty string, expected a semantic version"},
      {"2", "unexpected end of input after the major version number"},
      {"2.0", "unexpected end of input after the minor version number"},
      {"2.0.", "unexpected end of input while parsing the patch version number"},
      {"2.0.6.1", "unexpected character '.' after the patch version number"},
      {"v2.0.6", "unexpected character 'v' while parsing the major version number"},
      {" 2.0.6", "unexpected character ' ' while parsing the major version number"},
      {"2.0.6 ", "unexpected character ' ' after the patch version number"},
      {"02.0.6", "invalid leading zero in the major version number"},
      {"2.00.6", "invalid leading zero in the minor version number"},
      {"18446744073709551616.0.0", "the major version number is too large"},
      {"2.0.6-", "unexpected end of input while parsing the pre-release identifier"},
      {"2.0.6-beta..1", "unexpected character '.' while parsing the pre-release identifier"},
      {"2.0.6-01", "invalid leading zero in the pre-release identifier"},
      {"2.0.6-beta_1", "unexpected character '_' after the pre-release identifier"},
      {"2.0.6+", "unexpected end of input while parsing the build metadata"},
      {"2.0.6+a+b", "unexpected character '+' after the build metadata"},
      // A character outside ASCII is quoted whole, never one byte of it.
      {"2.0.\u00e9", "unexpected character '\u00e9' while parsing the patch version number"},
      {"2.\u20ac.6", "unexpected character '\u20ac' while parsing the minor version number"},
      {"2.0.6\U0001F600", "unexpected character '\U0001F600' after the patch version number"},
      {"2.0.6-\u03b2", "unexpected character '\u03b2' while parsing the pre-release identifier"},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_FALSE(v) << '"' << c.text << '"';
    EXPECT_EQ(v.error(), c.error) << '"' << c.text << '"';
  }
}

// Numeric identifiers compare as numbers, which puts `beta.2` below `beta.11`, and rank below
// words. Build identifiers follow the same pattern, with leading zeros settling equal numbers:
// `+1`, `+01`, `+2`. Build metadata counts last, so `2.0.7-beta.1+zzz` is still below `2.0.7`.
TEST(VersionOrder, FollowsSemverPrecedenceWithBuildAsTieBreak) {
  // Strictly increasing.
  const char* chain[] = {
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.5",
      "2.0.6",
      "2.0.6+1",
      "2.0.6+01",
      "2.0.6+2",
      "2.0.6+10",
      "2.0.6+a",
      "2.0.6+a.1",
      "2.0.7-beta.1",
      "2.0.7-beta.1+zzz",
      "2.0.7",
      "10.0.0",
  };
  std::vector<Version> versions;
  // value() throws if an entry does not parse, so a typing mistake in the chain ends the test
  // instead of shifting the indexes.
  for (const char* text : chain) versions.push_back(parse_version(text).value());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i] <=> versions[i], std::strong_ordering::equal) << chain[i];
    // Compares each entry with all later ones and not just its neighbour, in both directions, so
    // an order that is not transitive is noticed too.
    for (std::size_t j = i + 1; j < versions.size(); ++j) {
      EXPECT_LT(versions[i], versions[j]) << chain[i] << " < " << chain[j];
      EXPECT_GT(versions[j], versions[i]) << chain[j] << " > " << chain[i];
    }
  }
}

}  // namespace
}  // namespace shell::update
