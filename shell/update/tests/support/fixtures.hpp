#pragma once

// Fixtures made by the real tools at test time: a certificate authority and
// server certificates (openssl), minisign keys and signatures (minisign), and
// ZIP archives (libzip). Made once per process in a scratch folder that is
// removed at exit.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local_server.hpp"

namespace shell::update::testing {

// The process's scratch folder.
const std::filesystem::path& scratch();
// A new empty folder inside it.
std::filesystem::path fresh_dir(const std::string& name);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Every regular file below `dir`, relative.
std::vector<std::string> files_below(const std::filesystem::path& dir);

struct Pki {
  std::filesystem::path ca;      // the test authority's certificate
  LocalServer::Tls good;         // 127.0.0.1 and localhost, by the authority
  LocalServer::Tls wrong_host;   // "other.invalid" only, by the authority
  LocalServer::Tls self_signed;  // 127.0.0.1, by nobody the client trusts
};
const Pki& pki();

struct MinisignKey {
  std::filesystem::path pub;
  std::filesystem::path sec;
  std::string pubkey_base64;  // the Base64 of the public-key file, as configured
};
const MinisignKey& signing_key();
const MinisignKey& other_key();

struct SignOptions {
  bool legacy = false;          // "Ed" over the bytes instead of "ED" over their hash
  std::string trusted_comment;  // empty: the tool's default
};
// The trusted comment a release signs with: minisign's own fields, then the
// package and the version.
std::string release_comment(const std::string& package, const std::string& version, const std::string& file);
// The signature file of `bytes` made by the minisign tool.
std::string minisign_sign(const MinisignKey& key, std::string_view bytes, const SignOptions& options = {});
std::string base64(std::string_view bytes);

struct ZipEntry {
  std::string name;
  std::string content;
  bool directory = false;
  bool symlink = false;  // content is the link target
};
std::string make_zip(const std::vector<ZipEntry>& entries);

// A Debian package with these control fields, built by dpkg-deb.
std::string debian_package(const std::string& name, const std::string& version);

// Runs a shell command; throws with its output when it fails.
void run(const std::string& command);

}  // namespace shell::update::testing
