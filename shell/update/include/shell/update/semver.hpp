#pragma once

// Semantic versions (SemVer 2.0.0): strict parsing and precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  std::string str() const;
  bool operator==(const Version&) const = default;
};

// Strict "MAJOR.MINOR.PATCH[-PRE][+BUILD]": no leading "v", no white space,
// no leading zeros in numbers.
Result<Version> parse_version(std::string_view text);

// Major, minor and patch numerically, then pre-release (a pre-release is lower
// than its release); build metadata only breaks ties, so that the order is
// total and equal means identical.
std::strong_ordering operator<=>(const Version& a, const Version& b);

}  // namespace shell::update
