/*
 * Checks how an update feed is addressed, read and matched to a platform. A platform becomes an
 * ordered list of lookup keys, the endpoint template is filled in, the JSON answer is turned into
 * a release, and one of its entries is chosen by the keys. Failures come back as values that hold
 * a message, and the tables compare these messages word for word, so rewording an error means
 * changing its row as well. The documents are built in place and nothing is fetched.
 */
#include "shell/update/feed.hpp"

#include <gtest/gtest.h>

namespace shell::update {
namespace {

using nlohmann::json;

// The installer kind is the optional part. With it a platform yields two lookup keys and gives
// `{{bundle_type}}` a value; without it there is one key and the placeholder becomes `unknown`.
const Platform kWindows{"windows", "x86_64", "nsis"};

// The order carries meaning, because choose_entry takes the first key that matches: the narrow
// `windows-x86_64-nsis` has to stand before the general `windows-x86_64`.
TEST(PlatformKeys, KindFirstThenOsArch) {
  EXPECT_EQ(platform_keys(kWindows), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys({"linux", "aarch64", std::nullopt}), (std::vector<std::string>{"linux-aarch64"}));
}

// A placeholder is recognised in plain braces and with its braces percent-encoded, in hex digits
// of either case, so an endpoint that was already escaped as a URL still gets its values.
TEST(FillEndpoint, ReplacesPlaceholdersAlsoPercentEncoded) {
  const Platform no_kind{"linux", "aarch64", std::nullopt};
  const struct {
    const char* endpoint;
    Platform platform;
    const char* expected;
  } cases[] = {
      {"https://h/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", kWindows,
       "https://h/windows/x86_64/2.0.6/nsis"},
      {"https://h/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d?v=%7B%7Bcurrent_version%7D%7D", kWindows,
       "https://h/windows-x86_64?v=2.0.6"},
      {"https://h/{{bundle_type}}/%7B%7Bbundle_type%7D%7D", no_kind, "https://h/unknown/unknown"},
      // Anything else is left as written.
      {"https://h/{{other}}/{{target/{target}/%7B%7Btarget", kWindows,
       "https://h/{{other}}/{{target/{target}/%7B%7Btarget"},
      {"https://h/releases/latest/download/latest.json", kWindows,
       "https://h/releases/latest/download/latest.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_endpoint(c.endpoint, "2.0.6", c.platform), c.expected) << c.endpoint;
  }
}

// Leading `v` letters are dropped before the version is parsed, even two of them: `vv2.0.7-beta.1`
// gives `2.0.7-beta.1`. The document decides which alternative `entries` holds: a map when
// `platforms` is present, otherwise a single entry. An unknown member such as `extra` does not
// fail the parse, nor does a null `notes` or `pub_date`.
TEST(ParseRelease, ReadsBothForms) {
  auto per_platform = parse_release(json::parse(R"({
    "version": "v2.0.7", "notes": "Fixes", "pub_date": "2026-12-14T12:00:00.5+01:00",
    "url": "https://top/level.exe", "signature": "top",
    "platforms": {
      "windows-x86_64": {"url": "https://h/setup.exe", "signature": "c2ln"},
      "linux-x86_64": {"url": "https://h/app.deb", "signature": "bGlu", "extra": 1}
    }})"));
  ASSERT_TRUE(per_platform) << per_platform.error();
  EXPECT_EQ(per_platform->version_text, "2.0.7");
  EXPECT_EQ(per_platform->version.str(), "2.0.7");
  EXPECT_EQ(per_platform->notes, "Fixes");
  // The top-level pair is ignored beside `platforms`.
  const auto* entries = std::get_if<PlatformEntries>(&per_platform->entries);
  // Must be an assertion that ends the test, since the next check dereferences the pointer.
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(*entries, (PlatformEntries{{"windows-x86_64", {"https://h/setup.exe", "c2ln"}},
                                       {"linux-x86_64", {"https://h/app.deb", "bGlu"}}}));

  auto flat = parse_release(json::parse(
      R"({"version": "vv2.0.7-beta.1", "notes": null, "pub_date": null, "url": "https://h/s.exe", "signature": "s"})"));
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(flat->version_text, "2.0.7-beta.1");
  EXPECT_EQ(std::get<ReleaseEntry>(flat->entries), (ReleaseEntry{"https://h/s.exe", "s"}));
  // The parsed document stays with the release, so its raw members can still be looked up
  // afterwards.
  EXPECT_EQ(flat->document["url"], "https://h/s.exe");
}

TEST(ParseRelease, RejectsMissingOrMalformedMembers) {
  // Supplies the remaining valid members and the closing brace, so a row that appends it leaves
  // its own text open. The version `207` plus this tail is complete JSON whose one problem is the
  // type of `version`.
  const std::string flat_tail = R"(, "url": "https://h/s.exe", "signature": "s"})";
  const struct {
    std::string document;
    std::string error;
  } cases[] = {
      {"[]", "invalid type: the release JSON must be an object"},
      {R"({"url": "https://h/s.exe", "signature": "s"})", "missing field `version`"},
      {R"({"version": 207)" + flat_tail, "invalid type for `version`: expected a string"},
      {R"({"version": "v2.0")" + flat_tail,
       "invalid value for `version`: unexpected end of input after the minor version number"},
      {R"({"version": "2.0.7", "notes": 1)" + flat_tail, "invalid type for `notes`: expected a string"},
      {R"({"version": "2.0.7"})", "the `url` field was not set on the updater response"},
      {R"({"version": "2.0.7", "url": "https://h/s.exe"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "2.0.7", "url": "/s.exe", "signature": "s"})",
       "invalid value for `url`: `/s.exe` is not an absolute URL"},
      {R"({"version": "2.0.7", "platforms": []})", "invalid type for `platforms`: expected an object"},
      {R"({"version": "2.0.7", "platforms": {"windows-x86_64": {"signature": "s"}}})",
       "invalid entry `windows-x86_64` in `platforms`: missing field `url`"},
      {R"({"version": "2.0.7", "platforms": {"windows-x86_64": {"url": "https://h/s.exe"}}})",
       "invalid entry `windows-x86_64` in `platforms`: missing field `signature`"},
      {R"({"version": "2.0.7", "platforms": {"windows-x86_64": "https://h/s.exe"}})",
       "invalid entry `windows-x86_64` in `platforms`: invalid type: expected an object with `url` and "
       "`signature`"},
  };
  for (const auto& c : cases) {
    // Each row has to be well-formed JSON, because json::parse throws on anything else before
    // parse_release can report its own error.
    auto r = parse_release(json::parse(c.document));
    ASSERT_FALSE(r) << c.document;
    EXPECT_EQ(r.error(), c.error) << c.document;
  }
}

// Positions in the messages count from zero: in `2026-12-14 12:00:00Z` the space follows the ten
// characters of the date and so sits at position 10. The day 2026-02-29 is refused because 2026 is
// no leap year, while 2024-02-29 is accepted further down.
TEST(ParseRelease, RejectsAnUnparsablePubDateWhateverElseIsValid) {
  const struct {
    const char* date;
    const char* reason;
  } cases[] = {
      {"yesterday", "the 'year' component could not be parsed"},
      {"2026-13-01T00:00:00Z", "the 'month' component is out of range"},
      {"2026-02-29T00:00:00Z", "the 'day' component is out of range"},
      {"2026-12-14 12:00:00Z", "expected 'T' at position 10"},
      {"2026-12-14T24:00:00Z", "the 'hour' component is out of range"},
      {"2026-12-14T12:00:00", "expected 'Z', '+' or '-' at position 19"},
      {"2026-12-14T12:00:00.Z", "the 'subsecond' component could not be parsed"},
      {"2026-12-14T12:00:00+1:00", "the 'offset hour' component could not be parsed"},
      {"2026-12-14T12:00:00Zjunk", "unexpected trailing characters; the end of input was expected"},
  };
  for (const auto& c : cases) {
    json doc = json::parse(R"({"version": "2.0.7", "url": "https://h/s.exe", "signature": "s"})");
    doc["pub_date"] = c.date;
    auto r = parse_release(doc);
    ASSERT_FALSE(r) << c.date;
    EXPECT_EQ(r.error(), std::string("invalid value for `pub_date`: ") + c.reason);
  }
  // The accepted edges are second 60, which RFC 3339 allows for leap seconds, lower-case `t` and
  // `z`, a fraction of several digits, and a negative offset.
  for (const char* good :
       {"2024-02-29T23:59:60Z", "2026-12-14t12:00:00.123456z", "2026-12-14T12:00:00-05:30"}) {
    EXPECT_TRUE(check_rfc3339(good)) << good;
  }
}

TEST(ParseReleaseText, ReportsTheJsonReader) {
  auto r = parse_release_text("{\"version\": ");
  ASSERT_FALSE(r);
  // Just the beginning is compared, because the text after it is the JSON library's own wording.
  EXPECT_TRUE(r.error().starts_with("the release JSON could not be read: [json.exception.parse_error"))
      << r.error();
}

// A release keeps a copy of its document, and copying recurses once per level.
TEST(ParseReleaseText, RefusesNestingThatWouldExhaustTheStack) {
  const std::string head = R"({"version": "2.0.7", "url": "https://h/s.exe", "signature": "s", "x": )";
  // Puts `levels` arrays inside each other below one object, so the whole depth is `levels` + 1.
  // With 127 that makes 128, the deepest document accepted; with 128 it makes 129, which is
  // refused.
  auto nested = [&](std::size_t levels) {
    return head + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The object is the first level.
  EXPECT_TRUE(parse_release_text(nested(127)));
  // The text with a million levels must come back as an ordinary error too. A limit applied only
  // after recursing through the value would overflow the stack before it could answer.
  for (std::size_t levels : {128u, 1000000u}) {
    auto r = parse_release_text(nested(levels));
    ASSERT_FALSE(r) << levels;
    EXPECT_EQ(r.error(), "the release JSON could not be read: nested deeper than 128 levels");
  }
}

TEST(ChooseEntry, TriesKeysInOrder) {
  auto release_with = [](std::vector<std::string> keys) {
    json platforms = json::object();
    // The signature repeats the key, so the signature of the chosen entry tells which key won.
    for (const auto& k : keys) platforms[k] = {{"url", "https://h/" + k}, {"signature", k}};
    return parse_release(json{{"version", "2.0.7"}, {"platforms", platforms}}).value();
  };
  const auto keys = platform_keys(kWindows);
  // The order of the keys decides, not that of the release: the general entry is given first here
  // and the narrow one still wins.
  EXPECT_EQ(choose_entry(release_with({"windows-x86_64", "windows-x86_64-nsis"}), keys)->signature,
            "windows-x86_64-nsis");
  EXPECT_EQ(choose_entry(release_with({"windows-x86_64", "linux-x86_64"}), keys)->signature,
            "windows-x86_64");

  // Keys are compared whole. `windows-x86_64-msi` begins with the general key but does not match
  // it, so a platform of one installer kind is not handed a package of another.
  auto none = choose_entry(release_with({"windows-x86_64-msi"}), keys);
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error(),
      "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
      "response `platforms` object");

  auto flat =
      parse_release(json{{"version", "2.0.7"}, {"url", "https://h/s.exe"}, {"signature", "s"}}).value();
  // A flat release names no platforms, so there is nothing to match the keys against and its one
  // entry is the answer.
  EXPECT_EQ(choose_entry(flat, keys)->url, "https://h/s.exe");
}

}  // namespace
}  // namespace shell::update
