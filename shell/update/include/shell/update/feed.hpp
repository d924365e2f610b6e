#pragma once

// The release feed: endpoint placeholders, the feed document, and the choice
// of this platform's entry.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"
#include "shell/update/semver.hpp"

namespace shell::update {

// The platform the feed is read for, e.g. {"windows", "x86_64", "nsis"} or
// {"linux", "x86_64", "deb"}.
struct Platform {
  std::string os;
  std::string arch;
  std::optional<std::string> installer_kind;  // none: the program file names no kind
};

// Keys tried in order: "<os>-<arch>-<kind>" (with a kind), then "<os>-<arch>".
std::vector<std::string> platform_keys(const Platform& platform);

// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}" filled in, also where the braces are percent-encoded
// ("%7B%7Btarget%7D%7D"). Without an installer kind the bundle type is "unknown".
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version,
                          const Platform& platform);

struct ReleaseEntry {
  std::string url;
  std::string signature;
  bool operator==(const ReleaseEntry&) const = default;
};

using PlatformEntries = std::map<std::string, ReleaseEntry>;

struct Release {
  std::string version_text;  // as offered, leading "v"s removed
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, checked
  // The flat form's top-level pair, or the per-platform map.
  std::variant<ReleaseEntry, PlatformEntries> entries;
  nlohmann::json document;  // as received
};

// Reads one feed document. Fails on a missing or malformed member; in the flat
// form both `url` and `signature` are required.
Result<Release> parse_release(const nlohmann::json& document);
// The response body: JSON first, then the document.
Result<Release> parse_release_text(std::string_view body);

// The flat form's pair, or the first of `keys` present in `platforms`.
Result<ReleaseEntry> choose_entry(const Release& release, const std::vector<std::string>& keys);

// Checks an RFC 3339 date-time ("2026-12-14T12:00:00Z", "...T12:00:00.5+01:00").
Result<void> check_rfc3339(std::string_view text);

}  // namespace shell::update
