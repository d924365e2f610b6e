#pragma once

// The installer kind that the packaging step writes into the program file.
// The program carries the marker text "VT-INSTALLER-KIND:unknown", padded
// with NULs to kInstallerKindMarkerSize bytes; packaging/windows replaces it
// in place with the kind of the installer that ships the file ("nsis",
// "msi").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shell::update {

inline constexpr std::string_view kInstallerKindPrefix = "VT-INSTALLER-KIND:";
inline constexpr std::size_t kInstallerKindMarkerSize = 32;

// The kind a marker names: "deb", "rpm", "appimage", "msi" or "nsis"; none for
// anything else ("unknown" included).
std::optional<std::string> installer_kind_in_marker(std::string_view marker);

// The kind this program file names.
std::optional<std::string> program_installer_kind();

}  // namespace shell::update
