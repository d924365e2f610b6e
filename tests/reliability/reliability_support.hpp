#pragma once

// Shared by the reliability tests and the crash helper: cookie sets that can
// be recognised after the fact, a scratch folder, and knobs for heavier runs.

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrum/session/cookie_file.hpp"
#include "shell/file.hpp"
#include "temp_dir.hpp"

namespace reliability {

// Set k: 1 + k % 9 records whose values all carry k, padded so that the file
// runs from a few hundred bytes to several pages. A torn or mixed file never
// equals a set built here.
inline std::vector<ostrum::StoredCookie> numbered_set(std::uint64_t k) {
  const std::size_t count = 1 + k % 9;
  const std::size_t pad = 40 + (k * 7919) % 1500;
  std::vector<ostrum::StoredCookie> out;
  for (std::size_t i = 0; i < count; ++i) {
    ostrum::StoredCookie c;
    c.name = i == 0 ? "X-VELTRO-WEBAUTH-TOKEN" : "c" + std::to_string(i);
    c.value = std::to_string(k) + ":" + std::string(pad, static_cast<char>('a' + (k + i) % 26));
    c.domain = ".ostrum.com";
    c.path = "/";
    c.url = "https://ostrum.com/";
    c.http_only = true;
    c.expiration_date = 1797249600 + static_cast<std::int64_t>(k);
    c.same_site = "lax";
    out.push_back(std::move(c));
  }
  return out;
}

// The k of a complete numbered set; none for anything else.
inline std::optional<std::uint64_t> numbered_set_index(const std::vector<ostrum::StoredCookie>& cookies) {
  if (cookies.empty()) return std::nullopt;
  const std::string& v = cookies.front().value;
  std::uint64_t k = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), k);
  if (ec != std::errc{} || end == v.data() + v.size() || *end != ':') return std::nullopt;
  if (cookies != numbered_set(k)) return std::nullopt;
  return k;
}

inline std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  return shell::read_file(path);
}

// Heavier runs: VT_<NAME>=<n>.
inline int env_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  int v = std::atoi(text);
  return v > 0 ? v : fallback;
}

using ScratchDir = ostrum::testing_support::TempDir;

// Names in `dir` that start with "cookies.tmp.".
inline std::vector<std::string> temp_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    auto name = entry.path().filename().string();
    if (name.starts_with("cookies.tmp.")) out.push_back(name);
  }
  return out;
}

}  // namespace reliability
