#include "shell/update/installer.hpp"

namespace shell::update {

std::optional<InstallMode> parse_install_mode(std::string_view text) {
  if (text == "passive") return InstallMode::passive;
  if (text == "basicUi") return InstallMode::basic_ui;
  if (text == "quiet") return InstallMode::quiet;
  return std::nullopt;
}

std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

InstallerLaunch installer_launch(InstallerKind kind, const std::filesystem::path& installer, InstallMode mode,
                                 const std::vector<std::string>& forwarded_args,
                                 const std::vector<std::string>& installer_args,
                                 const std::optional<std::string>& systemroot) {
  if (kind == InstallerKind::deb) return package_install_launch(installer, mode, {});
  InstallerLaunch launch;
  if (kind == InstallerKind::nsis) {
    launch.file = installer;
    switch (mode) {
      case InstallMode::passive:
        launch.params = {"/P", "/R"};
        break;
      case InstallMode::quiet:
        launch.params = {"/S", "/R"};
        break;
      case InstallMode::basic_ui:
        break;
    }
    // The setup takes everything after "/ARGS" as the program's arguments, so
    // they come last.
    launch.params.insert(launch.params.end(), installer_args.begin(), installer_args.end());
    launch.params.push_back("/UPDATE");
    launch.params.push_back("/ARGS");
    for (const auto& arg : forwarded_args) launch.params.push_back(quote_windows_arg(arg));
    return launch;
  }

  if (systemroot && !systemroot->empty()) {
    std::string root = *systemroot;
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    launch.file = root + "\\System32\\msiexec.exe";
  } else {
    launch.file = "msiexec.exe";
  }
  std::string app_args;
  for (const auto& arg : forwarded_args) {
    if (!app_args.empty()) app_args += ' ';
    app_args += quote_windows_arg(arg);
  }
  // Inside a Windows Installer property value a quote is written twice.
  std::string property = "LAUNCHAPPARGS=\"";
  for (char c : app_args) property += c == '"' ? std::string("\"\"") : std::string(1, c);
  property += '"';

  const char* mode_switch = mode == InstallMode::passive ? "/passive"
                            : mode == InstallMode::quiet ? "/quiet"
                                                         : "/qb+";
  launch.params = {
      "/i",    quote_windows_arg(installer.string()), mode_switch, "/promptrestart", "AUTOLAUNCHAPP=True",
      property};
  launch.params.insert(launch.params.end(), installer_args.begin(), installer_args.end());
  return launch;
}

InstallerLaunch package_install_launch(const std::filesystem::path& package_file, InstallMode mode,
                                       const std::string& package) {
  InstallerLaunch launch;
  launch.file = "pkexec";
  launch.params = {"/usr/bin/apt-get", "install", "-y"};
  if (mode == InstallMode::quiet) launch.params.push_back("-q");
  // apt-get takes an argument with a slash in it for a file; ours is absolute.
  launch.params.push_back(std::filesystem::absolute(package_file).string());
  launch.wait = true;
  launch.package = package;
  return launch;
}

}  // namespace shell::update
