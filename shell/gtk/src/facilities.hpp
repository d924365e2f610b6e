#pragma once

// The desktop facilities: default handler, notifications, message boxes,
// user folders, package installs and the autostart entry.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "glib_handles.hpp"
#include "shell/app.hpp"

namespace shell::gtk {

struct Core;

// A pixbuf from PNG bytes; null when they are not a PNG.
GRef<GdkPixbuf> pixbuf_from_png(const std::string& png);

Result<void> open_with_default_handler(const std::string& url);
// A click on it shows `file` in its folder.
Result<void> send_notification(Core& core, const std::string& title, const std::string& body,
                               std::optional<std::filesystem::path> file);
// The desktop's file manager with `file` selected, else its folder opened
// (show_file.cpp).
void show_file_in_folder(const std::filesystem::path& file);
void show_message_box(const std::string& title, const std::string& text);
Result<std::filesystem::path> user_downloads_dir();
Result<std::filesystem::path> user_data_dir();

// The program file as started (read once, early): a package upgrade replaces
// that file, and the restart must run the new one, not the old image.
const std::filesystem::path& program_file();

// Runs a system package install and waits for it: first checks that this
// program came from `launch.package`, then maps the privilege tool's and the
// package tool's failures to plain texts.
Result<void> install_package(const InstallerLaunch& launch);

// The per-user autostart entry.
Result<void> autostart_write(const AppContext& context, const std::vector<std::string>& args);
Result<void> autostart_remove(const AppContext& context);
Result<bool> autostart_present(const AppContext& context);

}  // namespace shell::gtk
