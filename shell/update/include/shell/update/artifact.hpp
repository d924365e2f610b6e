#pragma once

// What a verified download is, and putting it on disk: a Windows program, a
// Windows Installer package, a ZIP archive that holds one of them, or a Debian
// package.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell::update {

enum class ArtifactKind {
  windows_program,  // "MZ": the NSIS-style setup
  windows_installer_package,
  zip,
  debian_package,  // an ar archive whose first member is "debian-binary"
};

// By the first bytes; "invalid updater binary format" for anything else.
Result<ArtifactKind> identify_artifact(std::string_view bytes);

enum class InstallerKind { nsis, msi, deb };

struct StagedInstaller {
  InstallerKind kind = InstallerKind::nsis;
  std::filesystem::path path;
};

// A new folder, readable by the user alone, under `parent`.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent);

// Unpacks a ZIP archive held in memory into the existing folder `dest`. Every
// entry is checked before anything is written: absolute paths, drive letters,
// ".." and symbolic links are refused. Returns the files' paths as written in
// the archive, in archive order.
Result<std::vector<std::string>> extract_zip(std::string_view archive, const std::filesystem::path& dest);

// The installer among unpacked files: the first ".exe", else the first
// ".msi" (archive order, any folder, either case); none when there is neither.
std::optional<std::size_t> pick_installer(const std::vector<std::string>& files);

// Writes a verified artifact into a new private folder under `parent`: a
// program as "veltro-update.exe", a package as "veltro-update.msi" or
// "veltro-update.deb", an archive unpacked there with the installer chosen by
// pick_installer.
Result<StagedInstaller> stage_artifact(std::string_view bytes, const std::filesystem::path& parent);

}  // namespace shell::update
