#include "ostrum/session/cookie_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "os_text.hpp"
#include "temp_dir.hpp"

namespace ostrum {
namespace {

using testing_support::TempDir;

// Builds a full record from three texts, with fixed values for the rest. Tests that search the
// written text rely on those, such as the expiry 1767225600.
StoredCookie cookie(std::string name, std::string domain, std::string value) {
  StoredCookie c;
  c.url = "https://" + std::string(domain.starts_with('.') ? domain.substr(1) : domain) + "/";
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = "/";
  c.secure = true;
  c.http_only = true;
  c.expiration_date = 1767225600;
  c.same_site = "lax";
  return c;
}

// Binary mode keeps the bytes as they are on disk for exact comparison. A file that cannot be
// opened reads as empty text.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

#ifndef _WIN32
// Gives 0 when stat fails, so a missing file cannot pass for one with mode 0600. The mask drops
// the file type and keeps the permission, set-id and sticky bits.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
#endif

// Has to match the name the writer uses, process id included. If the two drifted apart, planted
// obstacles would block nothing and the check for leftovers would pass without proving anything.
std::filesystem::path tmp_name_for(const std::filesystem::path& dir) {
  return dir / ("cookies.tmp." + std::to_string(::getpid()));
}

// ---- domains and names ----

TEST(CookieDomain, Normalise) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The dot is added only to the bare service domains; "example.org" stays as it is. Blanks around
  // the text are trimmed, and text made of blanks alone stays empty instead of becoming a lone
  // dot.
  const Case cases[] = {
      {"ostrum.com", ".ostrum.com"},  // host-only on a registrable domain
      {"OSTRUM.COM", ".ostrum.com"},
      {"  veltro.com.cn\t\n", ".veltro.com.cn"},
      {".Ostrum.Com.Cn", ".ostrum.com.cn"},  // already a domain cookie
      {"www.ostrum.com", "www.ostrum.com"},  // host label in front: no dot added
      {"Login.Veltro.com", "login.veltro.com"},
      {"example.org", "example.org"},
      {"WWW.\xC3\x96STRUM.COM", "www.\xC3\x96strum.com"},  // only ASCII letters change
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_cookie_domain(c.in), c.out) << "input: '" << c.in << "'";
  }
}

TEST(CookieName, AuthNames) {
  struct Case {
    std::string_view name;
    bool expected;
  };
  // Letter case is ignored but the whole name must match. Unlike domains, names are not trimmed,
  // so a trailing blank makes a different name.
  const Case cases[] = {
      {"X-VELTRO-DS-WEB-SESSION-TOKEN", true},
      {"X-VELTRO-WEBAUTH-TOKEN", true},
      {"x-veltro-webauth-token", true},
      {"X-Veltro-Ds-Web-Session-Token", true},
      {"X-VELTRO-WEBAUTH-TOKEN ", false},
      {"X-VELTRO-WEBAUTH", false},
      {"session", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_auth_cookie_name(c.name), c.expected) << "name: '" << c.name << "'";
  }
}

// ---- fingerprint ----

TEST(CookieFingerprint, ExactFormSortedByBytes) {
  // Upper case sorts before lower case, and non-ASCII after both.
  std::vector<StoredCookie> set = {cookie("\xC3\xA9t\xC3\xA9", ".ostrum.com", "3"),
                                   cookie("b", ".ostrum.com", "2"), cookie("B", "ostrum.com", "1")};
  using namespace std::string_literals;
  // Newlines part the fields and a NUL parts the records. The s suffix keeps the literal's full
  // length; as a plain C string it would end at the first NUL.
  EXPECT_EQ(cookie_fingerprint(set),
            "B\nostrum.com\n1\0b\n.ostrum.com\n2\0\xC3\xA9t\xC3\xA9\n.ostrum.com\n3"s);
  // The same text as a lock that was reset, so an empty set after a reset is no change.
  EXPECT_EQ(cookie_fingerprint({}), "");
}

// Because order does not count, a web view that lists the same cookies in another order does not
// look changed.
TEST(CookieFingerprint, OnlyNameDomainAndValueCount) {
  std::vector<StoredCookie> base = {cookie("a", ".ostrum.com", "1"), cookie("b", ".veltro.com", "2")};
  const std::string fp = cookie_fingerprint(base);

  auto reversed = base;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(cookie_fingerprint(reversed), fp);

  // All the fields outside the fingerprint change at once, so two sets that differ only in expiry,
  // for instance, count as the same.
  auto other_attrs = base;
  other_attrs[0].expiration_date += 3600;
  other_attrs[0].path = "/tessera";
  other_attrs[0].secure = false;
  other_attrs[0].http_only = false;
  other_attrs[0].same_site = "strict";
  other_attrs[0].url = "https://elsewhere/";
  EXPECT_EQ(cookie_fingerprint(other_attrs), fp);

  auto other_value = base;
  other_value[1].value = "3";
  EXPECT_NE(cookie_fingerprint(other_value), fp);

  // The leading dot alone makes a different domain here: the fingerprint takes the domain as given
  // and does not normalise it.
  auto other_domain = base;
  other_domain[1].domain = "veltro.com";
  EXPECT_NE(cookie_fingerprint(other_domain), fp);
}

// ---- text form ----

TEST(CookieText, ExactWrittenForm) {
  EXPECT_EQ(stored_cookies_to_text({}), "[]");
  // The quote in the value must come out escaped, and the negative expiry must be written as it
  // is.
  StoredCookie c = cookie("X-VELTRO-WEBAUTH-TOKEN", ".ostrum.com", "t\"k");
  c.secure = false;
  c.expiration_date = -5;
  EXPECT_EQ(stored_cookies_to_text({c}),
            "[\n"
            "  {\n"
            "    \"url\": \"https://ostrum.com/\",\n"
            "    \"name\": \"X-VELTRO-WEBAUTH-TOKEN\",\n"
            "    \"value\": \"t\\\"k\",\n"
            "    \"domain\": \".ostrum.com\",\n"
            "    \"path\": \"/\",\n"
            "    \"secure\": false,\n"
            "    \"httpOnly\": true,\n"
            "    \"expirationDate\": -5,\n"
            "    \"sameSite\": \"lax\"\n"
            "  }\n"
            "]");
}

TEST(CookieText, RoundTrip) {
  std::vector<StoredCookie> set = {cookie("a", ".ostrum.com", "\xE4\xB8\xAD\xE6\x96\x87"),
                                   cookie("b", "www.veltro.com.cn", "line\nbreak\ttab")};
  // The int64 limits would not survive a detour through a double, which holds only 53 bits of
  // precision.
  set[0].expiration_date = std::numeric_limits<std::int64_t>::max();
  set[1].expiration_date = std::numeric_limits<std::int64_t>::min();
  // The text form keeps any sameSite word; it is mapped to a known kind only when the cookie is
  // applied.
  set[1].same_site = "anything at all";
  set[1].url = "";
  auto back = parse_stored_cookies(stored_cookies_to_text(set));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, set);
}

TEST(CookieText, AcceptedVariants) {
  // No url; unknown keys (also repeated, also nested duplicates) are ignored;
  // any order of keys.
  const char* text = R"([{"sameSite":"none","expirationDate":0,"httpOnly":false,"secure":true,
      "path":"/","domain":"d","value":"v","name":"n","extra":1,"extra":{"name":1,"name":2}}])";
  // The repeated "extra" is harmless because the key is unknown, and the "name" inside it must not
  // be taken for the record's own.
  auto got = parse_stored_cookies(text);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const StoredCookie& c = (*got)[0];
  EXPECT_EQ(c.url, "");
  EXPECT_EQ(c.name, "n");
  EXPECT_EQ(c.value, "v");
  EXPECT_EQ(c.domain, "d");
  EXPECT_EQ(c.same_site, "none");
  EXPECT_TRUE(c.secure);
  EXPECT_FALSE(c.http_only);
}

TEST(CookieText, UnreadableTexts) {
  const std::string good = stored_cookies_to_text({cookie("n", ".ostrum.com", "v")});
  // Swaps the first occurrence of one fragment of the good text. If the fragment is not there, the
  // EXPECT names it before replace throws for a position past the end.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Proves the base text readable first, so that a refusal below comes from the edit and not from
  // the base.
  ASSERT_TRUE(parse_stored_cookies(good).has_value());

  struct Case {
    const char* what;
    std::string text;
  };
  // An empty array is refused like broken text, so a file emptied by a sign-out loads as no
  // cookies. The expiry must be a plain integer: even 1767225600.0 fails, and the two range cases
  // lie one past each int64 limit. A url may be absent but not null. The 200000 nested brackets
  // must be turned down without running out of stack, although they sit under an unknown key.
  const Case cases[] = {
      {"empty text", ""},
      {"empty array", "[]"},
      {"object instead of array", "{\"cookies\": []}"},
      {"array of non-objects", "[1, 2]"},
      {"nested array", "[" + good + "]"},
      {"record lacking sameSite", replaced(",\n    \"sameSite\": \"lax\"", "")},
      {"record lacking name", replaced("\"name\": \"n\",", "")},
      {"key of different case", replaced("\"httpOnly\"", "\"HttpOnly\"")},
      {"fractional expirationDate", replaced("1767225600", "1767225600.5")},
      {"float expirationDate", replaced("1767225600", "1767225600.0")},
      {"exponent expirationDate", replaced("1767225600", "1e9")},
      {"expirationDate above int64", replaced("1767225600", "9223372036854775808")},
      {"expirationDate below int64", replaced("1767225600", "-9223372036854775809")},
      {"huge number", replaced("1767225600", std::string(400, '9'))},
      {"expirationDate as text", replaced("1767225600", "\"1767225600\"")},
      {"secure as text", replaced("\"secure\": true", "\"secure\": \"true\"")},
      {"url as null", replaced("\"https://ostrum.com/\"", "null")},
      {"url as number", replaced("\"https://ostrum.com/\"", "1")},
      {"name given twice", replaced("\"name\": \"n\",", "\"name\": \"n\", \"name\": \"m\",")},
      {"url given twice",
       replaced("\"url\": \"https://ostrum.com/\",", "\"url\": \"a\", \"url\": \"https://ostrum.com/\",")},
      {"invalid UTF-8 in a value", replaced("\"v\"", "\"\xFF\xFE\"")},
      {"invalid UTF-8 outside strings", "\xC3[]"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"trailing garbage", good + " x"},
      {"two values", good + good},
      {"member nested too deep",
       replaced("\"name\": \"n\",",
                "\"name\": \"n\", \"x\": " + std::string(200000, '[') + std::string(200000, ']') + ",")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_stored_cookies(c.text).has_value()) << c.what;
  }
}

// ---- file ----

class CookieFileTest : public ::testing::Test {
 protected:
  // Declared before file_, whose initialiser uses it; members are initialised in the order of
  // declaration.
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "cookies.json";
  std::vector<StoredCookie> set_ = {cookie("X-VELTRO-WEBAUTH-TOKEN", ".ostrum.com", "tok"),
                                    cookie("lang", "www.ostrum.com", "en")};
};

TEST_F(CookieFileTest, LoadMissingOrUnreadable) {
  EXPECT_FALSE(load_stored_cookies(file_).has_value());
  // A directory under the file's name exists but cannot be read as a file, and that too must give
  // no cookies instead of an exception.
  std::filesystem::create_directory(file_);
  EXPECT_FALSE(load_stored_cookies(file_).has_value());
}

TEST_F(CookieFileTest, WriteThenLoad) {
  // A folder outside ASCII, as a user's profile may be.
  auto nested = dir_ / std::filesystem::path(u8"Zo\u00eb") / "b" / "cookies.json";
  ASSERT_TRUE(write_stored_cookies(nested, set_)) << "missing parents are created";
  EXPECT_EQ(read_file(nested), stored_cookies_to_text(set_));
  EXPECT_EQ(load_stored_cookies(nested), set_);

  // Replacing with fewer records leaves no tail of the longer text.
  ASSERT_TRUE(write_stored_cookies(nested, {set_[1]}));
  EXPECT_EQ(load_stored_cookies(nested), std::vector<StoredCookie>{set_[1]});
  // After a successful write the temporary file has become the target, so nothing may remain under
  // its name.
  EXPECT_FALSE(std::filesystem::exists(tmp_name_for(nested.parent_path())));

  // Writing an empty set succeeds and leaves "[]", yet loading it gives no value, the same as a
  // missing file.
  ASSERT_TRUE(write_stored_cookies(nested, {}));
  EXPECT_EQ(read_file(nested), "[]");
  EXPECT_FALSE(load_stored_cookies(nested).has_value());
}

TEST_F(CookieFileTest, ReadableByTheUserAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "no mode bits on Windows: the per-user profile's access rules keep the file private";
#else
  // Both the leftover temporary file and the old target start as 0644. The rename carries the
  // temporary file's mode over, so the writer must not keep the mode of a leftover.
  auto tmp = tmp_name_for(dir_.path());
  write_file(tmp, "left over");
  ::chmod(tmp.c_str(), 0644);
  write_file(file_, "[]");
  ::chmod(file_.c_str(), 0644);
  auto r = write_stored_cookies(file_, set_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(mode_of(file_), 0600u);
#endif
}

TEST_F(CookieFileTest, ParentIsAFile) {
  // A plain file stands where a folder is needed, so the write fails while creating the parents.
  write_file(dir_ / "blocker", "x");
  auto r = write_stored_cookies(dir_ / "blocker" / "cookies.json", set_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("mkdir: ")) << r.error();
}

TEST_F(CookieFileTest, TemporaryFileCannotBeCreated) {
  ASSERT_TRUE(write_stored_cookies(file_, set_));
  // A folder under the temporary name keeps that file from being created. The target is replaced
  // only by the final rename, so the earlier cookies must still load.
  std::filesystem::create_directory(tmp_name_for(dir_.path()));
  auto r = write_stored_cookies(file_, {set_[0]});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write tmp: " + shell::testing::folder_in_the_way_text());
  EXPECT_EQ(load_stored_cookies(file_), set_);
}

TEST_F(CookieFileTest, RenameFailsAndKeepsTheTemporaryFile) {
  // A folder with something in it cannot be replaced by a file, so everything up to the rename
  // succeeds. The new cookies then remain in the temporary file, complete and still private to the
  // user.
  std::filesystem::create_directory(file_);
  write_file(file_ / "inside", "x");
  auto r = write_stored_cookies(file_, set_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("rename: ")) << r.error();
  auto tmp = tmp_name_for(dir_.path());
  EXPECT_EQ(read_file(tmp), stored_cookies_to_text(set_));
#ifndef _WIN32
  EXPECT_EQ(mode_of(tmp), 0600u);
#endif
}

TEST_F(CookieFileTest, UnserialisableTextIsReportedAndNothingWritten) {
  ASSERT_TRUE(write_stored_cookies(file_, set_));
  auto bad = set_;
  // The byte 0xFF never occurs in UTF-8, so the set cannot be turned into text.
  bad[0].value = "\xFF";
  auto r = write_stored_cookies(file_, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("invalid UTF-8"), std::string::npos) << r.error();
  // The error must come from making the text, before the temporary file is opened; the old file
  // therefore stays whole.
  EXPECT_FALSE(r.error().starts_with("write tmp:")) << r.error();
  EXPECT_EQ(load_stored_cookies(file_), set_);
}

TEST_F(CookieFileTest, ConcurrentWritersNeverCorruptTheFile) {
  std::vector<std::vector<StoredCookie>> sets;
  // The sets hold 1, 21, 41 and 61 cookies, and every value in a set names its thread.
  for (int t = 0; t < 4; ++t) {
    std::vector<StoredCookie> s;
    // Different lengths so that an interleaved write would show.
    for (int i = 0; i <= t * 20; ++i)
      s.push_back(cookie("c" + std::to_string(i), ".ostrum.com", "t" + std::to_string(t)));
    sets.push_back(std::move(s));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const auto& s : sets) {
    // All the threads share one process id and so one temporary name, which means their writes
    // have to take turns. Each of the 100 writes must succeed.
    threads.emplace_back([&, s] {
      for (int i = 0; i < 25; ++i) {
        if (!write_stored_cookies(file_, s)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = load_stored_cookies(file_);
  ASSERT_TRUE(got.has_value());
  // Which thread writes last is open, so any of the sets will do, as long as it is there in full.
  EXPECT_NE(std::find(sets.begin(), sets.end(), *got), sets.end());
}

// ---- last written fingerprint ----

TEST(FingerprintLockTest, ReplaceSeedReset) {
  FingerprintLock lock;
  EXPECT_EQ(lock.current(), "");
  EXPECT_EQ(*lock.replace_if_different("a"), FingerprintLock::Outcome::changed);
  EXPECT_EQ(*lock.replace_if_different("a"), FingerprintLock::Outcome::unchanged);
  EXPECT_EQ(*lock.replace_if_different("b"), FingerprintLock::Outcome::changed);
  // Seeding stores a text without comparing it, as a restore does; the same text is then
  // unchanged.
  lock.seed("c");
  EXPECT_EQ(lock.current(), "c");
  EXPECT_EQ(*lock.replace_if_different("c"), FingerprintLock::Outcome::unchanged);
  lock.reset();
  EXPECT_EQ(lock.current(), "");
  // A reset leaves the empty text, so replacing it with another empty text is no change.
  EXPECT_EQ(*lock.replace_if_different(""), FingerprintLock::Outcome::unchanged);
}

TEST(FingerprintLockTest, AnExceptionInsideBreaksIt) {
  FingerprintLock lock;
  lock.seed("kept");
  // The exception passes through to the caller and marks the lock as broken. The half-made change
  // is not rolled back, which is why the text reads "half done" further down.
  EXPECT_THROW(lock.with_lock([](std::string& text) {
    text = "half done";
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(lock.broken());

  auto r = lock.replace_if_different("new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");

  // On a broken lock seed does nothing and replace_if_different returns an error.
  lock.seed("ignored");
  EXPECT_EQ(lock.current(), "half done");
  // Reset still clears the text but does not mend the lock, so the replacement after it fails as
  // well.
  lock.reset();
  EXPECT_EQ(lock.current(), "");
  EXPECT_FALSE(lock.replace_if_different("new"));
}

}  // namespace
}  // namespace ostrum
