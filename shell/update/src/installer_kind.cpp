#include "shell/update/installer_kind.hpp"

#include <array>

namespace shell::update {

namespace {

// Volatile: the packaging step changes these bytes in the file, so the
// compiler must not fold them into the code that reads them.
[[gnu::used]] volatile const char kMarker[kInstallerKindMarkerSize] = "VT-INSTALLER-KIND:unknown";

}  // namespace

std::optional<std::string> installer_kind_in_marker(std::string_view marker) {
  if (!marker.starts_with(kInstallerKindPrefix)) return std::nullopt;
  std::string_view kind = marker.substr(kInstallerKindPrefix.size());
  kind = kind.substr(0, kind.find('\0'));
  static constexpr std::array<std::string_view, 5> kKinds = {"deb", "rpm", "appimage", "msi", "nsis"};
  for (auto known : kKinds) {
    if (kind == known) return std::string(kind);
  }
  return std::nullopt;
}

std::optional<std::string> program_installer_kind() {
  std::string marker(kInstallerKindMarkerSize, '\0');
  for (std::size_t i = 0; i < marker.size(); ++i) marker[i] = kMarker[i];
  return installer_kind_in_marker(marker);
}

}  // namespace shell::update
