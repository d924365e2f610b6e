#pragma once

// What the program does when the main window's page loads, navigates or asks
// for a pop-up, the window actions of the in-page title bar, and the tray's
// Refresh and Sign Out.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrum/service_host.hpp"
#include "shell/app.hpp"
#include "shell/url.hpp"
#include "shell/webview.hpp"
#include "shell/window.hpp"

namespace ostrum {

enum class ChromeAction { refresh, minimize, maximize, close };

// The page asks for a window action by navigating to this path + the action.
inline constexpr std::string_view kChromePath = "/__ostrum_win_chrome__/";

// The scripts every page of the main window gets, in injection order.
std::string_view font_fix_script();
std::string_view toolbar_hide_script();
std::string_view window_chrome_script();

std::optional<ChromeAction> parse_chrome_action(const shell::Url& url);
void perform_chrome_action(const shell::App& app, ChromeAction action, const shell::Url& app_url);

// The main web view's hooks. They run on the UI thread and never wait.
void handle_page_load(const shell::App& app, const SharedAppUrl& app_url,
                      const std::shared_ptr<shell::WebView>& webview, const shell::PageLoadEvent& event);
bool handle_navigation(const shell::App& app, const SharedAppUrl& app_url, const shell::Url& target);
void handle_new_window(const shell::App& app, const SharedAppUrl& app_url,
                       const shell::NewWindowRequest& request);

// Listens for the tray's "tray:action" event ("refresh", "sign-out").
void listen_tray_actions(const shell::App& app, SharedAppUrl app_url);

}  // namespace ostrum
