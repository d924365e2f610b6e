#pragma once

// Plug-ins (facilities registered with the builder) and the values their
// operations take.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shell {

class App;

// Open URLs with the user's default handler.
struct OpenerPlugin {
  bool open_links_on_click = true;
};

// A second start of the program ends that second process and calls this in
// the first one with the second's arguments and working directory.
struct SingleInstancePlugin {
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
};

// The per-user "start at sign-in" entry.
struct AutostartPlugin {
  std::vector<std::string> args;        // extra launch arguments
  std::optional<std::string> app_name;  // none: the product name
};

// Release feed check, download and install (configured by AppContext::updater).
struct UpdaterPlugin {};

// Desktop notifications with a title and a body.
struct NotificationPlugin {};

using Plugin =
    std::variant<OpenerPlugin, SingleInstancePlugin, AutostartPlugin, UpdaterPlugin, NotificationPlugin>;

// "opener", "single-instance", "autostart", "updater", "notification".
std::string plugin_name(const Plugin& plugin);

// An installer start through the desktop's shell-execute facility.
struct InstallerLaunch {
  std::filesystem::path file;
  std::vector<std::string> params;
  std::string verb = "open";
  bool show = true;
  // Run it and wait for it to finish, instead of starting it and ending the
  // process: a system package install, after which the program restarts.
  bool wait = false;
  // The system package this program must have been installed from for the
  // install to replace it (empty: none is checked).
  std::string package;
};

}  // namespace shell
