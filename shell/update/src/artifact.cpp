#include "shell/update/artifact.hpp"

#include <zip.h>

#ifdef _WIN32
#include <sodium.h>
#include <windows.h>

#include "shell/windows.hpp"
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace shell::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMsiMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlink = 0120000;

std::string io_error(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return error(io_error("create", path));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return error(io_error("write", path));
  return success();
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The path an entry names, relative and inside the folder; none when it would
// leave it. Backslashes count as separators, as they do on Windows.
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    const std::string_view part = name.substr(start, end - start);
    // ':' would name a drive or an alternate data stream on Windows.
    if (part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
    if (!part.empty() && part != ".") out /= fs::path(std::string(part));
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<ArtifactKind> identify_artifact(std::string_view bytes) {
  if (bytes.starts_with("MZ")) return ArtifactKind::windows_program;
  if (bytes.starts_with(kMsiMagic)) return ArtifactKind::windows_installer_package;
  if (bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06") || bytes.starts_with("PK\x07\x08")) {
    return ArtifactKind::zip;
  }
  // ar's global header, then the first member's 16-byte name field ("/" ends
  // a name in the GNU form, spaces pad it).
  constexpr std::string_view kAr = "!<arch>\n";
  if (bytes.starts_with(kAr) && bytes.size() >= kAr.size() + 16) {
    std::string_view name = bytes.substr(kAr.size(), 16);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.ends_with('/')) name.remove_suffix(1);
    if (name == "debian-binary") return ArtifactKind::debian_package;
  }
  return error("invalid updater binary format");
}

Result<fs::path> make_private_dir(const fs::path& parent) {
#ifdef _WIN32
  // The temporary folder lies in the user's profile, readable by the user
  // alone, and a new folder inherits that. CreateDirectoryW fails on a name
  // that exists: nobody else's folder is taken over.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    randombytes_buf(random, sizeof random);
    std::string suffix;
    for (unsigned char b : random) {
      suffix += "0123456789abcdef"[b >> 4];
      suffix += "0123456789abcdef"[b & 15];
    }
    fs::path dir = parent / ("veltro-update-" + suffix);
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      return error("create directory in " + parent.string() + ": " + windows::error_text(GetLastError()));
    }
  }
  return error("create directory in " + parent.string() + ": every name taken");
#else
  // Created readable by the user alone in one step: no moment in which
  // another user could open it.
  std::string name = (parent / "veltro-update-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    return error("create directory in " + parent.string() + ": " + std::strerror(errno));
  }
  return fs::path(name);
#endif
}

Result<std::vector<std::string>> extract_zip(std::string_view archive, const fs::path& dest) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (!source) {
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return error("the update archive cannot be read: " + text);
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return error("the update archive cannot be read: " + text);
  }
  zip_error_fini(&zerr);

  struct Entry {
    zip_uint64_t index;
    std::string name;
    fs::path relative;
    bool directory;
  };
  std::vector<Entry> entries;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  // All entries are checked before the first byte is written.
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_GUESS);
    if (!raw) return error(std::string("the update archive cannot be read: ") + zip_strerror(za.get()));
    const std::string name = raw;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixSymlink) {
      return error("the update archive holds a symbolic link, which is refused: `" + name + "`");
    }
    auto relative = safe_relative(name);
    if (!relative) return error("the update archive holds a path that leaves its folder: `" + name + "`");
    const bool directory = name.back() == '/' || name.back() == '\\';
    if (relative->empty() && !directory) {
      return error("the update archive holds a path that leaves its folder: `" + name + "`");
    }
    entries.push_back({index, name, std::move(*relative), directory});
  }

  std::vector<std::string> files;
  std::array<char, 64 * 1024> buffer{};
  for (const auto& e : entries) {
    const fs::path target = dest / e.relative;
    std::error_code ec;
    fs::create_directories(e.directory ? target : target.parent_path(), ec);
    if (ec) return error("create directory " + target.string() + ": " + ec.message());
    if (e.directory) continue;
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za.get(), e.index, 0));
    if (!in) return error("the update archive cannot be read: `" + e.name + "`: " + zip_strerror(za.get()));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return error(io_error("create", target));
    for (;;) {
      const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        return error("the update archive cannot be read: `" + e.name + "`: " + zip_file_strerror(in.get()));
      }
      if (n == 0) break;
      out.write(buffer.data(), static_cast<std::streamsize>(n));
    }
    out.close();
    if (!out) return error(io_error("write", target));
    files.push_back(e.name);
  }
  return files;
}

std::optional<std::size_t> pick_installer(const std::vector<std::string>& files) {
  for (const char* extension : {".exe", ".msi"}) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (ends_with_ci(files[i], extension)) return i;
    }
  }
  return std::nullopt;
}

namespace {

Result<StagedInstaller> stage_in(std::string_view bytes, ArtifactKind kind, const fs::path& dir) {
  switch (kind) {
    case ArtifactKind::windows_program:
    case ArtifactKind::windows_installer_package: {
      const bool program = kind == ArtifactKind::windows_program;
      StagedInstaller staged{program ? InstallerKind::nsis : InstallerKind::msi,
                             dir / (program ? "veltro-update.exe" : "veltro-update.msi")};
      if (auto r = write_file(staged.path, bytes); !r) return r.error_value();
      return staged;
    }
    case ArtifactKind::debian_package: {
      StagedInstaller staged{InstallerKind::deb, dir / "veltro-update.deb"};
      if (auto r = write_file(staged.path, bytes); !r) return r.error_value();
      return staged;
    }
    case ArtifactKind::zip:
      break;
  }
  auto files = extract_zip(bytes, dir);
  if (!files) return files.error_value();
  const auto chosen = pick_installer(*files);
  if (!chosen) return error("the update archive holds no installer (.exe or .msi)");
  const std::string& name = (*files)[*chosen];
  return StagedInstaller{ends_with_ci(name, ".exe") ? InstallerKind::nsis : InstallerKind::msi,
                         dir / *safe_relative(name)};
}

}  // namespace

Result<StagedInstaller> stage_artifact(std::string_view bytes, const fs::path& parent) {
  auto kind = identify_artifact(bytes);
  if (!kind) return kind.error_value();
  auto dir = make_private_dir(parent);
  if (!dir) return dir.error_value();
  auto staged = stage_in(bytes, *kind, *dir);
  if (!staged) {
    std::error_code ignored;
    fs::remove_all(*dir, ignored);
  }
  return staged;
}

}  // namespace shell::update
