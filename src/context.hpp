#pragma once

// The program's built-in configuration: app-config.json, the packaged page and
// the icon set, all embedded at build time and read once at entry.

#include <optional>
#include <string_view>

#include "shell/context.hpp"
#include "shell/result.hpp"

namespace veltro {

// The context of the embedded configuration. An error names the member at fault.
shell::Result<shell::AppContext> build_app_context();

// The same from another configuration text, with the embedded page and icons.
shell::Result<shell::AppContext> build_app_context_from(std::string_view config_json);

// The embedded configuration text.
std::string_view app_config_json();

// A packaged file by its path in the configuration ("index.html",
// "icons/icon.ico"); none for anything that is not embedded.
std::optional<std::string_view> packaged_file(std::string_view path);

}  // namespace veltro
