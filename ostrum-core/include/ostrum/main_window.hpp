#pragma once

// The one window, "main": a frameless window whose web view shows the hosted
// application with the page scripts injected and the program's hooks watching.

#include <filesystem>
#include <string>
#include <string_view>

#include "ostrum/service_host.hpp"
#include "shell/app.hpp"
#include "shell/result.hpp"
#include "shell/url.hpp"

namespace ostrum {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kPackagedPage = "index.html";
// Shown instead when the service cannot be reached.
inline constexpr const char* kUnreachablePage = "offline.html";
inline constexpr double kMainWindowWidth = 1280;
inline constexpr double kMainWindowHeight = 800;
// Desktop Safari 26.0 on macOS 10.15.7: the service serves its full desktop
// application to it.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/26.0 Safari/605.1.15";
inline constexpr shell::Rgba kOpaqueWhite{255, 255, 255, 255};
// The in-page title bar: its height and its four buttons at the right end.
inline constexpr double kChromeBarHeight = 28;
inline constexpr double kChromeButtonWidth = 46;
inline constexpr int kChromeButtons = 4;
inline constexpr const char* kChromeDragFiller = "#ostrum-win-chrome > .ostrum-win-chrome-drag";

// Creates the window hidden on the packaged page; the shell's error when the
// window or its web view cannot be created.
shell::Result<void> build_main_window(const shell::App& app, const std::string& product_name,
                                      const std::filesystem::path& webview_folder, SharedAppUrl app_url);

// Frameless with the native shadow, again (after the window state is applied).
void apply_window_frame(const shell::App& app);

// Any thread; errors are ignored.
void navigate_main_window(const shell::App& app, const shell::Url& url);

}  // namespace ostrum
