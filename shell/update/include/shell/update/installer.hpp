#pragma once

// The command line that starts a downloaded installer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/facilities.hpp"
#include "shell/result.hpp"
#include "shell/update/artifact.hpp"
#include "shell/update/package_helper.hpp"

namespace shell::update {

enum class InstallMode { passive, basic_ui, quiet };

// "passive", "basicUi" or "quiet"; none for anything else.
std::optional<InstallMode> parse_install_mode(std::string_view text);

// One argument of a Windows command line, quoted only when it needs to be, by
// the rules the C runtime's argument parser reads back.
std::string quote_windows_arg(std::string_view arg);

// How to start a Windows installer (a Debian package goes through
// package_install_launch; for it this gives an empty launch, which starts
// nothing). The desktop joins `params` with single spaces;
// the package path and the forwarded arguments are quoted here, the configured
// installer arguments are passed as written.
//   NSIS-style setup:  <mode switches> <installer_args> /UPDATE /ARGS <forwarded_args>
//   Windows Installer: <systemroot>\System32\msiexec.exe /i <package> <mode switch>
//                      /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="<forwarded_args>"
//                      <installer_args>
InstallerLaunch installer_launch(InstallerKind kind, const std::filesystem::path& installer, InstallMode mode,
                                 const std::vector<std::string>& forwarded_args,
                                 const std::vector<std::string>& installer_args,
                                 const std::optional<std::string>& systemroot);

// Installing a Debian package through the package's own helper, which
// verifies it again as root before apt-get sees it, behind the administrator
// prompt, waited for:
//   /usr/bin/pkexec /usr/libexec/<package>/install-update <helper_args(request)>
// Every mode answers apt's questions itself: the privilege prompt is the only
// one a person sees ("quiet" also keeps apt's output short). `package` is the
// installed package the program must come from.
InstallerLaunch package_install_launch(PackageRequest request, InstallMode mode, const std::string& package);

// A Debian package's own control fields.
struct PackageFields {
  std::string name;     // Package
  std::string version;  // Version
};

// Reads them with dpkg-deb (Linux only).
Result<PackageFields> read_package_fields(const std::filesystem::path& package);

// Succeeds when the package is `package` at `version` exactly ("-" written
// "~", as Debian orders pre-releases): the program's
// own package, at the version the signed feed offers (not another package
// signed with the same key, nor an older release of this one).
Result<void> check_package_fields(const PackageFields& fields, const std::string& package,
                                  const std::string& version);

}  // namespace shell::update
