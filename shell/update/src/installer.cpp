#include "shell/update/installer.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace shell::update {

// Case matters: "basicUi" is known and "basicui" is not. Unknown text gives an empty result, so
// the caller decides what it means.
std::optional<InstallMode> parse_install_mode(std::string_view text) {
  if (text == "passive") return InstallMode::passive;
  if (text == "basicUi") return InstallMode::basic_ui;
  if (text == "quiet") return InstallMode::quiet;
  return std::nullopt;
}

// An argument that needs no quotes is returned unchanged; an empty one becomes "" so that it is
// not lost. `C:\My Dir\` becomes `"C:\My Dir\\"`: with a single backslash at the end, the closing
// quote would be taken as part of the text.
std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Counts backslashes not yet written, as their number depends on what follows. One before a
  // quote becomes 1 * 2 + 1 = 3; one before a letter stays one.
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
  InstallerLaunch launch;
  if (kind == InstallerKind::deb) return launch;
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

InstallerLaunch package_install_launch(PackageRequest request, InstallMode mode, const std::string& package) {
  InstallerLaunch launch;
  // By its path: whoever can change PATH must not choose the privileged program.
  launch.file = "/usr/bin/pkexec";
  // pkexec runs the helper as root in its own working folder.
  request.package_file = std::filesystem::absolute(request.package_file);
  request.quiet = mode == InstallMode::quiet;
  launch.params = helper_args(request);
  launch.params.insert(launch.params.begin(), helper_path(package).string());
  launch.wait = true;
  launch.package = package;
  return launch;
}

Result<PackageFields> read_package_fields(const std::filesystem::path& package) {
#ifdef _WIN32
  (void)package;
  return error("Debian packages are read on Linux only");
#else
  int out[2];
  // Both ends close on exec, so the child keeps only the copy that is placed on its standard
  // output.
  if (::pipe2(out, O_CLOEXEC) != 0) return error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string file = package.string();
  const char* argv[] = {"dpkg-deb", "--field", file.c_str(), "Package", "Version", nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, which is why the message below uses `spawned` and
  // not errno.
  const int spawned =
      posix_spawn(&pid, "/usr/bin/dpkg-deb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // read returns 0 only once every write end is closed, so the parent must close its own before
  // this loop or it would wait forever.
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    // The size is tested before appending, so `text` holds at most 64 KiB plus one buffer of 4096
    // bytes.
    if (n < 0 || text.size() > 64 * 1024) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Reported only now, so that both pipe ends are closed on this path too.
  if (spawned != 0) return error(std::string("cannot start dpkg-deb: ") + std::strerror(spawned));
  int status = 0;
  // A signal can interrupt the wait, so it is tried again; a child that is not waited for would
  // remain as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return error("the update is not a readable Debian package");
  PackageFields fields;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // Both prefixes are 9 characters long, so the value starts at 9.
    if (line.starts_with("Package: ")) fields.name = line.substr(9);
    if (line.starts_with("Version: ")) fields.version = line.substr(9);
    at = end + 1;
  }
  return fields;
#endif
}

// Name and version must match exactly. Every hyphen is replaced, so "1.0.0-rc-1" expects
// "1.0.0~rc~1". As no hyphen is left, a package with a Debian revision, such as "2.0.7-1", is
// refused.
Result<void> check_package_fields(const PackageFields& fields, const std::string& package,
                                  const std::string& version) {
  // A pre-release is written with "~" in Debian ("2.0.7~beta.1"), to sort before its release.
  std::string debian_version = version;
  std::replace(debian_version.begin(), debian_version.end(), '-', '~');
  if (fields.name == package && fields.version == debian_version) return success();
  return error("the update's package is " + fields.name + " " + fields.version + ", not " + package + " " +
               version + " as the release feed says, so it was not installed");
}

}  // namespace shell::update
