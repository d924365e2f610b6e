#pragma once

// The privileged half of a Debian package update: a small program that pkexec
// runs as root (/usr/libexec/<package>/install-update). The program has
// verified the package already, but in a folder its user owns, where any of
// the user's processes can replace it while the password prompt is up. So the
// helper trusts nothing it is handed: it copies the file into a new folder
// only root can write, verifies the copy there (signature by the key built
// into the helper, the trusted comment's package, version and file, the
// package's own fields) and hands only that copy to apt-get.
//
//   install-update --version <version> --file <published name>
//                  --signature <Base64 of the .minisig> [--quiet] <package file>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/result.hpp"

namespace shell::update {

struct PackageRequest {
  std::filesystem::path package_file;  // the user's copy: read once, never trusted
  std::string version;                 // the version the release feed offers
  std::string file;                    // the name the release published it under
  std::string signature;               // the Base64 of its signature file
  bool quiet = false;                  // apt-get -q
};

// The helper's arguments (without its own path), and back.
std::vector<std::string> helper_args(const PackageRequest& request);
Result<PackageRequest> parse_helper_args(const std::vector<std::string>& args);

// Where the program finds the helper of `package`.
std::filesystem::path helper_path(const std::string& package);

struct HelperConfig {
  std::string package;  // the program's package
  std::string pubkey;   // the Base64 of the trusted minisign public-key file
  // Must be a folder of the helper's own user that nobody else can write
  // (created so when missing); each run stages in a new folder inside it.
  std::filesystem::path staging_parent;
  std::filesystem::path apt_get = "/usr/bin/apt-get";
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
};

// Copies, verifies and installs: apt-get's exit status, or an error when
// nothing was handed to apt-get. The staged copy is removed either way.
Result<int> install_verified_package(const PackageRequest& request, const HelperConfig& config);

}  // namespace shell::update
