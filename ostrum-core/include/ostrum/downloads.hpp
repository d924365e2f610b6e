#pragma once

// Files the page downloads go straight into the user's Downloads folder under
// a name that never overwrites, with a notification of the outcome.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/webview.hpp"

namespace ostrum {

// Which system's rules a file name must keep.
enum class NameRules { posix, windows };

// The file name that a proposed destination or a URL's last segment gives,
// or none when it gives no usable one: only its final component, without
// control characters. Windows' rules also replace the characters Windows
// forbids (":" included) with "_", drop trailing dots and spaces and put "_"
// before a device name ("CON", "NUL.txt", "COM1", ...).
std::optional<std::string> download_file_name(std::string_view raw, NameRules rules);

// The Downloads folder (else <home>/Downloads, else ./Downloads), created if
// missing, joined with a name taken from the proposed destination or the URL
// that neither exists nor was given to a download still running.
std::filesystem::path choose_download_path(const shell::App& app, const std::string& url,
                                           const std::filesystem::path& proposed);

void notify_download_finished(const shell::App& app, const std::string& product_name,
                              const std::optional<std::filesystem::path>& path, bool success);

// The web view's download hook: picks the destination of a requested download
// and reports a finished one. Always allows.
bool handle_download(const shell::App& app, const std::string& product_name, shell::DownloadEvent& event);

}  // namespace ostrum
