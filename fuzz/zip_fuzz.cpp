// A ZIP update is unpacked on the user's disk: whatever the archive holds,
// nothing may be written outside the folder it is unpacked into, and no
// symbolic link may be made. Each run unpacks into <scratch>/inner and stages
// into <scratch>/staging, checks the scratch folder, then removes it.

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/update/artifact.hpp"

namespace {

namespace fs = std::filesystem;
using shell::update::InstallerKind;

void check(bool condition) {
  if (!condition) std::abort();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Nothing below `dir` is a symbolic link.
void check_no_links(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) check(!entry.is_symlink());
}

// The file an archive name was written to: either separator counts, empty
// and "." parts name nothing.
fs::path written_path(const fs::path& dest, std::string_view name) {
  fs::path out = dest;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out.lexically_normal();
}

bool ends_with_ci(std::string s, std::string_view suffix) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s.ends_with(suffix);
}

void check_extract(std::string_view archive, const fs::path& scratch) {
  const fs::path inner = scratch / "inner";
  fs::create_directory(inner);
  const auto files = shell::update::extract_zip(archive, inner);
  check(names_in(scratch) == std::set<std::string>{"inner"});
  check(fs::is_directory(fs::symlink_status(inner)));
  check_no_links(scratch);
  if (!files) return;

  // Every file reported was written inside, and every file written was reported.
  std::set<fs::path> reported;
  for (const auto& name : *files) {
    const fs::path path = written_path(inner, name);
    check(fs::is_regular_file(fs::symlink_status(path)));
    const fs::path relative = path.lexically_relative(inner);
    check(!relative.empty() && *relative.begin() != "..");
    reported.insert(path);
  }
  for (const auto& entry : fs::recursive_directory_iterator(inner)) {
    if (entry.is_regular_file()) check(reported.count(entry.path().lexically_normal()) == 1);
  }
  if (auto chosen = shell::update::pick_installer(*files)) check(*chosen < files->size());
}

void check_stage(std::string_view bytes, const fs::path& scratch) {
  const fs::path staging = scratch / "staging";
  fs::create_directory(staging);
  const auto staged = shell::update::stage_artifact(bytes, staging);
  check(names_in(scratch) == std::set<std::string>{"inner", "staging"});
  check_no_links(scratch);
  const auto made = names_in(staging);
  if (!staged) {
    // A failed staging leaves nothing behind.
    check(made.empty());
    return;
  }
  check(made.size() == 1);
  const fs::path dir = staging / *made.begin();
  const auto perms = fs::symlink_status(dir).permissions();
  check((perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none);
  check(fs::is_regular_file(fs::symlink_status(staged->path)));
  const fs::path relative = staged->path.lexically_normal().lexically_relative(dir);
  check(!relative.empty() && *relative.begin() != "..");
  const std::string name = staged->path.filename().string();
  switch (staged->kind) {
    case InstallerKind::nsis:
      check(ends_with_ci(name, ".exe"));
      break;
    case InstallerKind::msi:
      check(ends_with_ci(name, ".msi"));
      break;
    case InstallerKind::deb:
      check(name == "veltro-update.deb");
      break;
  }
}

fs::path g_base;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "vt-zip-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  g_base = pattern;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(g_base, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string pattern = (g_base / "run-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  const fs::path scratch = pattern;

  check_extract(bytes, scratch);
  check_stage(bytes, scratch);

  fs::remove_all(scratch);
  check(names_in(g_base).empty());
  return 0;
}
