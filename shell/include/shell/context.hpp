#pragma once

// The application context: the configuration fixed at build time and embedded
// in the program (product data, window declarations, packaged content, icons,
// update facility settings, permissions). Built once at entry and handed to
// the builder; nothing changes it at run time.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/json.hpp"
#include "shell/result.hpp"

namespace shell {

struct Icon {
  std::string png;  // PNG file bytes
  unsigned width = 0;
  unsigned height = 0;
};

// Width and height from a PNG's header; an error for anything that is not a PNG.
Result<Icon> icon_from_png(std::string png);

struct WindowDeclaration {
  std::string label;
  std::string url;  // packaged page path, e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  bool create = true;  // false: the shell never instantiates it on its own
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public key file
  std::string windows_install_mode = "passive";
  std::vector<std::string> installer_args;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string short_name;
  std::vector<WindowDeclaration> windows;
  // Packaged content by path ("index.html"), served read-only to the app's
  // own windows.
  std::map<std::string, std::string> assets;
  std::vector<std::string> icon_files;  // in package order
  std::optional<Icon> default_window_icon;
  UpdaterSettings updater;
  // Capabilities, kept as declared. The shell has no script-to-program bridge,
  // so no page can call any command whatever they say.
  json::Json permissions;
};

}  // namespace shell
