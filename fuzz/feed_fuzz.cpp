// The release feed comes from the network: any bytes must give either an
// error or a release whose version, date and entries obey the rules the
// updater relies on. The same bytes also go straight to the version and date
// readers, which are checked against regular-expression oracles.

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/update/feed.hpp"
#include "shell/update/semver.hpp"
#include "shell/url.hpp"

namespace {

using shell::update::Platform;
using shell::update::PlatformEntries;
using shell::update::Release;
using shell::update::ReleaseEntry;
using shell::update::Version;

void check(bool condition) {
  if (!condition) std::abort();
}

// libstdc++'s regex recurses per character; longer texts are not oracle-checked.
constexpr std::size_t kOracleMax = 200;

bool fits_u64(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// The grammar published with SemVer 2.0.0; numbers must also fit 64 bits.
void check_version_text(std::string_view text) {
  const auto parsed = shell::update::parse_version(text);
  if (parsed) {
    check(parsed->str() == text);
    const auto again = shell::update::parse_version(parsed->str());
    check(again && *again == *parsed);
    check((*parsed <=> *again) == 0);
  }
  if (text.size() > kOracleMax) return;
  static const std::regex kSemver(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((?:-((?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  std::match_results<std::string_view::const_iterator> m;
  const bool grammar = std::regex_match(text.begin(), text.end(), m, kSemver);
  const bool in_range = grammar && fits_u64(std::string_view(&*m[1].first, m[1].length())) &&
                        fits_u64(std::string_view(&*m[2].first, m[2].length())) &&
                        fits_u64(std::string_view(&*m[3].first, m[3].length()));
  check(parsed.ok() == in_range);
}

int number(const std::ssub_match& m) {
  return std::stoi(m.str());
}

// Shape by a regular expression, the calendar by std::chrono.
void check_date_text(std::string_view text) {
  const bool accepted = shell::update::check_rfc3339(text).ok();
  if (text.size() > kOracleMax) return;
  static const std::regex kShape(
      R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]+)?([Zz]|[+-]([0-9]{2}):([0-9]{2}))$)");
  const std::string owned(text);
  std::smatch m;
  bool valid = false;
  if (std::regex_match(owned, m, kShape)) {
    using namespace std::chrono;
    const year_month_day date{year{number(m[1])}, month{static_cast<unsigned>(number(m[2]))},
                              day{static_cast<unsigned>(number(m[3]))}};
    // A second of 60 is a leap second.
    valid = date.ok() && number(m[4]) <= 23 && number(m[5]) <= 59 && number(m[6]) <= 60 &&
            (!m[9].matched || (number(m[9]) <= 23 && number(m[10]) <= 59));
  }
  check(accepted == valid);
}

void check_entry(const ReleaseEntry& entry) {
  check(shell::Url::parse(entry.url).has_value());
}

void check_release(const Release& release) {
  check(!release.version_text.starts_with('v'));
  check(release.version.str() == release.version_text);
  const auto again = shell::update::parse_version(release.version_text);
  check(again && *again == release.version);
  if (release.pub_date) check(shell::update::check_rfc3339(*release.pub_date).ok());

  const auto* flat = std::get_if<ReleaseEntry>(&release.entries);
  const auto* platforms = std::get_if<PlatformEntries>(&release.entries);
  if (flat) check_entry(*flat);
  if (platforms) {
    for (const auto& [key, entry] : *platforms) check_entry(entry);
  }

  // Choosing never fails for the flat form, and otherwise takes the first key present.
  std::vector<std::vector<std::string>> key_lists = {
      shell::update::platform_keys(Platform{"windows", "x86_64", "nsis"}),
      shell::update::platform_keys(Platform{"linux", "x86_64", "deb"}),
      shell::update::platform_keys(Platform{"linux", "aarch64", std::nullopt}),
      {},
  };
  if (platforms) {
    std::vector<std::string> offered;
    for (const auto& [key, entry] : *platforms) offered.insert(offered.begin(), key);
    key_lists.push_back(offered);
  }
  for (const auto& keys : key_lists) {
    const auto chosen = shell::update::choose_entry(release, keys);
    if (flat) {
      check(chosen && *chosen == *flat);
      continue;
    }
    const ReleaseEntry* expected = nullptr;
    for (const auto& key : keys) {
      if (auto it = platforms->find(key); it != platforms->end()) {
        expected = &it->second;
        break;
      }
    }
    check(chosen.ok() == (expected != nullptr));
    if (expected) check(*chosen == *expected);
  }

  // The document is kept as received: reading it again gives the same release.
  const auto reread = shell::update::parse_release(release.document);
  check(reread.ok());
  check(reread->version == release.version && reread->version_text == release.version_text);
  check(reread->notes == release.notes && reread->pub_date == release.pub_date);
  check(reread->entries == release.entries);

  // A newer version from the feed must compare consistently with the running one.
  static const Version kRunning = shell::update::parse_version("2.0.6").value();
  const auto forward = release.version <=> kRunning;
  const auto backward = kRunning <=> release.version;
  check((forward < 0) == (backward > 0) && (forward == 0) == (release.version == kRunning));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check_version_text(text);
  check_date_text(text);
  (void)shell::update::fill_endpoint(text, "2.0.6", Platform{"linux", "x86_64", std::nullopt});

  const auto release = shell::update::parse_release_text(text);
  if (release) check_release(*release);
  return 0;
}
