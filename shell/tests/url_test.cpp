#include "shell/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_name.hpp"
#include "shell/log.hpp"
#include "shell/opener.hpp"

namespace shell {
namespace {

using Text = std::optional<std::string>;

struct Parsed {
  std::string str;
  std::string scheme;
  Text host;
  std::optional<int> port;
  std::string path;
  Text query;
  Text fragment;
};

struct ParseCase {
  const char* name;
  const char* text;
  std::optional<Parsed> expected;  // none: not a usable URL
};

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, SplitsTheUrlAsWritten) {
  const auto& c = GetParam();
  auto url = Url::parse(c.text);
  if (!c.expected) {
    EXPECT_FALSE(url) << "parsed as " << url->str();
    return;
  }
  ASSERT_TRUE(url);
  const auto& e = *c.expected;
  EXPECT_EQ(url->str(), e.str);
  EXPECT_EQ(url->scheme(), e.scheme);
  EXPECT_EQ(url->host(), e.host);
  EXPECT_EQ(url->port(), e.port);
  EXPECT_EQ(url->path(), e.path);
  EXPECT_EQ(url->query(), e.query);
  EXPECT_EQ(url->fragment(), e.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        ParseCase{"UpperCaseHostKeptSchemeLowered", "HTTPS://WWW.Ostrum.COM/Tessera?x=1#top",
                  Parsed{"https://WWW.Ostrum.COM/Tessera?x=1#top", "https", "WWW.Ostrum.COM", 443, "/Tessera",
                         "x=1", "top"}},
        ParseCase{"EmptyPathBecomesSlash", "https://www.ostrum.com",
                  Parsed{"https://www.ostrum.com/", "https", "www.ostrum.com", 443, "/", {}, {}}},
        ParseCase{"ExplicitPort", "https://h.example:8443/p",
                  Parsed{"https://h.example:8443/p", "https", "h.example", 8443, "/p", {}, {}}},
        ParseCase{"Ipv6Literal", "https://[::1]:8080/x",
                  Parsed{"https://[::1]:8080/x", "https", "::1", 8080, "/x", {}, {}}},
        ParseCase{"AboutBlank", "about:blank", Parsed{"about:blank", "about", {}, {}, "blank", {}, {}}},
        ParseCase{"AboutBlankWithFragment", "about:blank#x",
                  Parsed{"about:blank#x", "about", {}, {}, "blank", {}, "x"}},
        ParseCase{"Mailto", "mailto:a@b.example",
                  Parsed{"mailto:a@b.example", "mailto", {}, {}, "a@b.example", {}, {}}},
        ParseCase{"PackagedPage", "app://localhost/index.html",
                  Parsed{"app://localhost/index.html", "app", "localhost", {}, "/index.html", {}, {}}},
        // Escapes stay exactly as written, also those of unreserved
        // characters and lower-case ones.
        ParseCase{"PathKeepsPercentEncoding", "https://h.example/a%2Fb%20c/%41%7e%2f",
                  Parsed{"https://h.example/a%2Fb%20c/%41%7e%2f",
                         "https",
                         "h.example",
                         443,
                         "/a%2Fb%20c/%41%7e%2f",
                         {},
                         {}}},
        ParseCase{"EscapedPercentStaysEscaped", "https://h.example/%2541%25",
                  Parsed{"https://h.example/%2541%25", "https", "h.example", 443, "/%2541%25", {}, {}}},
        ParseCase{"QueryAndFragmentKeepEncoding", "https://h.example/x?a=%41&b=%2f#%41",
                  Parsed{"https://h.example/x?a=%41&b=%2f#%41", "https", "h.example", 443, "/x",
                         "a=%41&b=%2f", "%41"}},
        ParseCase{"EmptyQueryAndFragment", "https://h.example/?#",
                  Parsed{"https://h.example/?#", "https", "h.example", 443, "/", "", ""}},
        ParseCase{"HttpsWithoutAuthority", "https:/path", std::nullopt},
        ParseCase{"HttpsWithoutHost", "https://", std::nullopt},
        ParseCase{"HttpsWithEmptyHost", "https:///path", std::nullopt},
        ParseCase{"SpaceInHost", "https://exa mple.com/", std::nullopt},
        ParseCase{"AngleBracketInHost", "https://exa<mple.com/", std::nullopt},
        ParseCase{"PipeInHost", "https://a|b.example/", std::nullopt},
        ParseCase{"CaretInHost", "wss://a^b.example/", std::nullopt},
        ParseCase{"BrokenEscape", "https://h.example/a%zz", std::nullopt},
        ParseCase{"NotAUrl", "not-a-URL", std::nullopt},
        ParseCase{"RelativePath", "/relative/path", std::nullopt}, ParseCase{"Empty", "", std::nullopt},
        // Dot segments leave "//localhost/..." without a host: it would be written back as a host.
        // Only an IPv6 address may stand in brackets: GLib writes anything else back without them.
        ParseCase{"BracketsWithoutAnAddress", "https://[:%25^:1]:/__ostrum_win_chrome__/refresh",
                  std::nullopt},
        ParseCase{"AddressWithZone", "https://[fe80::1%25eth0]/x", std::nullopt},
        ParseCase{"BracketsWithoutAnAddressOutsideTheWeb", "app://[:%25x:1]/x", std::nullopt},
        ParseCase{"DotSegmentsLeaveTwoSlashesWithoutHost", "app:/..//localhost/__ostrum_win_chrome__/close",
                  std::nullopt}),
    testing::CaseName{});

TEST(UrlParse, RejectsEmbeddedNul) {
  EXPECT_FALSE(Url::parse(std::string("https://h.example/a\0b", 21)));
}

struct EditCase {
  const char* name;
  const char* url;
  const char* arg;
  std::optional<std::string> expected;  // str() of the result; none: refused
};

class UrlWithHost : public ::testing::TestWithParam<EditCase> {};

TEST_P(UrlWithHost, ReplacesOnlyTheHost) {
  const auto& c = GetParam();
  auto url = Url::parse(c.url);
  ASSERT_TRUE(url);
  auto moved = url->with_host(c.arg);
  ASSERT_EQ(moved.has_value(), c.expected.has_value()) << (moved ? moved->str() : "none");
  if (!moved) return;
  EXPECT_EQ(moved->str(), *c.expected);
  EXPECT_EQ(moved->host(), std::string(c.arg));
  EXPECT_EQ(moved->path(), url->path());
  EXPECT_EQ(moved->query(), url->query());
  EXPECT_EQ(moved->fragment(), url->fragment());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlWithHost,
    ::testing::Values(EditCase{"KeepsPathQueryAndFragment", "https://www.ostrum.com/a/b%2f?q=%41#f",
                               "www.ostrum.com.cn", "https://www.ostrum.com.cn/a/b%2f?q=%41#f"},
                      EditCase{"KeepsUserPortAndCase", "https://u@h.example:8443/p", "NEW.Example",
                               "https://u@NEW.Example:8443/p"},
                      EditCase{"HostWithSlash", "https://www.ostrum.com/a", "bad/host", std::nullopt},
                      EditCase{"HostWithColon", "https://www.ostrum.com/a", "bad:1", std::nullopt},
                      EditCase{"HostWithSpace", "https://www.ostrum.com/a", "bad host", std::nullopt},
                      EditCase{"EmptyHost", "https://www.ostrum.com/a", "", std::nullopt},
                      EditCase{"AboutBlankHasNoHost", "about:blank", "www.ostrum.com", std::nullopt},
                      EditCase{"MailtoHasNoHost", "mailto:a@b.example", "www.ostrum.com", std::nullopt}),
    testing::CaseName{});

class UrlWithPath : public ::testing::TestWithParam<EditCase> {};

TEST_P(UrlWithPath, ReplacesThePathAndDropsQueryAndFragment) {
  const auto& c = GetParam();
  auto url = Url::parse(c.url);
  ASSERT_TRUE(url);
  auto moved = url->with_path(c.arg);
  ASSERT_EQ(moved.has_value(), c.expected.has_value()) << (moved ? moved->str() : "none");
  if (!moved) return;
  EXPECT_EQ(moved->str(), *c.expected);
  EXPECT_EQ(moved->host(), url->host());
  EXPECT_EQ(moved->query(), std::nullopt);
  EXPECT_EQ(moved->fragment(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlWithPath,
    ::testing::Values(EditCase{"AbsolutePath", "https://www.ostrum.com/a?q=1#f",
                               "/__ostrum_win_chrome__/close",
                               "https://www.ostrum.com/__ostrum_win_chrome__/close"},
                      EditCase{"KeepsUserPortAndEscapes", "https://u@h.example:8443/a", "/b%2f%41",
                               "https://u@h.example:8443/b%2f%41"},
                      EditCase{"EmptyPath", "https://h.example/a?q", "", "https://h.example/"},
                      EditCase{"OpaqueUrl", "about:blank#x", "srcdoc", "about:srcdoc"},
                      // After a host only an absolute path can follow; a query or a
                      // fragment cannot be part of a path.
                      EditCase{"RelativePathAfterHost", "https://h.example/a", "b", std::nullopt},
                      EditCase{"PathWithQuery", "https://h.example/a", "/b?c=1", std::nullopt},
                      EditCase{"PathWithFragment", "https://h.example/a", "/b#c", std::nullopt},
                      EditCase{"AuthorityInOpaqueUrl", "about:blank", "//evil.example/x", std::nullopt}),
    testing::CaseName{});

// Download addresses carry pre-signed tokens in their query; a log line
// keeps where the file came from and nothing that grants access to it.
TEST(AddressForLog, KeepsSchemeHostAndPathOnly) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      {"https://files.ostrum.com/d/report.pdf?X-Amz-Signature=abc&token=t#p",
       "https://files.ostrum.com/d/report.pdf"},
      {"https://user:secret@h.example:8443/a%20b?q", "https://h.example:8443/a%20b"},
      {"https://h.example", "https://h.example"},
      {"blob:https://h.example/7f3c?x", "blob:https://h.example/7f3c"},
      {"not an address?token=t", "not an address"},
      {"https://h.example/\x1b[2J?x", "https://h.example/\\x1b[2J"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_for_log(c.url), c.logged) << c.url;
  }
}

TEST(PlainMailLink, KeepsTheAddressAndTheMessageFieldsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {"mailto:a@example.org?subject=Hi&body=Dear%20you", "mailto:a@example.org?subject=Hi&body=Dear%20you"},
      {"mailto:a@example.org?attach=/home/u/cookies.json", "mailto:a@example.org"},
      {"MAILTO:a@example.org?Attachment=x&CC=b@example.org&x-header=1&BCC=c@example.org#f",
       "mailto:a@example.org?CC=b@example.org&BCC=c@example.org"},
      {"mailto:a@example.org?%61ttach=x&subject=s", "mailto:a@example.org?subject=s"},
      {"mailto:?to=a@example.org&attach=x", "mailto:?to=a@example.org"},
      {"mailto:a@example.org?subject=a%26attach%3Dx", "mailto:a@example.org?subject=a%26attach%3Dx"},
      {"https://example.org/?attach=x", "https://example.org/?attach=x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(plain_mail_link(in), out) << in;
}

}  // namespace
}  // namespace shell
