#include "ostrum/page_hooks.hpp"

#include <chrono>

#include "ostrum/main_window.hpp"
#include "ostrum/service_host.hpp"
#include "ostrum/session/capture.hpp"
#include "ostrum/session/cookie_file.hpp"
#include "ostrum/session/sign_out.hpp"
#include "page_scripts.hpp"
#include "shell/log.hpp"
#include "tray/window_state.hpp"

namespace ostrum {

namespace {

using namespace std::chrono_literals;

constexpr auto kReturnToAppDelay = 200ms;

// Makes "", "/" and "//" all count as the bare root, and "/app/" equal to "/app".
std::string_view trim_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// An app URL on a web host with a real page, and a target that is the bare
// root of a web host: the service dropped the user on its home page after
// sign-in.
bool is_return_to_app(const shell::Url& app_url, const shell::Url& target) {
  // With an app path of "/app/", a target path of "/" on either web host gives true, and "/login"
  // gives false. The two hosts need not be the same one.
  if (!app_url.host() || !canonical_web_host(*app_url.host())) return false;
  // An app URL that is itself a bare root would match its own load and navigate again and again,
  // so it never qualifies.
  if (trim_trailing_slashes(app_url.path()).empty()) return false;
  if (!target.host() || !canonical_web_host(*target.host())) return false;
  return trim_trailing_slashes(target.path()).empty();
}

}  // namespace

std::string_view font_fix_script() {
  return page_scripts::font_fix;
}
std::string_view toolbar_hide_script() {
  return page_scripts::toolbar_hide;
}
std::string_view window_chrome_script() {
  return page_scripts::window_chrome;
}

// Finds the marker anywhere in the path and takes the text up to the next slash, so "close" and
// "close/x" after the marker both mean close. The match is case-sensitive, and an unknown word
// yields nullopt, which callers treat as an ordinary URL.
std::optional<ChromeAction> parse_chrome_action(const shell::Url& url) {
  const std::string& path = url.path();
  auto at = path.find(kChromePath);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(at + kChromePath.size());
  std::string_view candidate = rest.substr(0, rest.find('/'));
  if (candidate == "refresh") return ChromeAction::refresh;
  if (candidate == "minimize") return ChromeAction::minimize;
  if (candidate == "maximize") return ChromeAction::maximize;
  if (candidate == "close") return ChromeAction::close;
  return std::nullopt;
}

void perform_chrome_action(const shell::App& app, ChromeAction action, const shell::Url& app_url) {
  switch (action) {
    // Called from inside a navigation hook, so the new navigation is handed to a worker instead of
    // being started within the hook.
    case ChromeAction::refresh:
      (void)app.spawn("", [app, app_url] { navigate_main_window(app, app_url); });
      break;
    case ChromeAction::minimize:
      (void)app.run_on_main_thread([app] {
        if (auto window = tray::find_main_window(app)) (void)window->minimize();
      });
      break;
    case ChromeAction::maximize:
      (void)app.run_on_main_thread([app] {
        auto window = tray::find_main_window(app);
        if (!window) return;
        auto maximised = window->is_maximized();
        // If the state cannot be read, the window is maximized.
        if (maximised && *maximised) {
          (void)window->unmaximize();
        } else {
          (void)window->maximize();
        }
      });
      break;
    case ChromeAction::close:
      tray::request_hide_main_window(app);
      break;
  }
}

void handle_page_load(const shell::App& app, const SharedAppUrl& app_url,
                      const std::shared_ptr<shell::WebView>& webview, const shell::PageLoadEvent& event) {
  // The scripts guard themselves, so evaluating them again is harmless.
  (void)webview->eval(std::string(font_fix_script()));
  (void)webview->eval(std::string(toolbar_hide_script()));
  (void)webview->eval(std::string(window_chrome_script()));

  // Events before the finished phase only get the scripts; hosts and cookies are looked at once
  // the page is complete.
  if (event.phase != shell::PageLoadPhase::finished) return;
  auto url = shell::Url::parse(event.url);
  if (!url || !url->host() || !is_service_domain(*url->host())) return;
  record_service_host(app, *app_url, *url->host());
  start_save_on_auth(app, webview);
}

// Returns false for toolbar URLs, which are commands and not pages to load, and true for
// everything else.
bool handle_navigation(const shell::App& app, const SharedAppUrl& app_url, const shell::Url& target) {
  if (auto action = parse_chrome_action(target)) {
    perform_chrome_action(app, *action, app_url->get());
    return false;
  }
  if (target.host()) record_service_host(app, *app_url, *target.host());

  // Read after the host was recorded. If the target is the other web host's root, the app URL has
  // already moved there, and the user is sent back to the app page on that host.
  shell::Url current = app_url->get();
  if (is_return_to_app(current, target)) {
    (void)app.spawn("", [app, current] {
      app.clock()->sleep_for(kReturnToAppDelay);
      // Looked up after the delay, since the window may have closed meanwhile.
      auto window = app.get_window(kMainWindowLabel);
      if (!window) return;
      auto signed_in = has_auth_cookies(app, *window->webview());
      // A failed cookie read counts as not signed in, so the user stays on the page that was
      // reached.
      if (signed_in && *signed_in) (void)window->webview()->navigate(current);
    });
  }
  return true;
}

void handle_new_window(const shell::App& app, const SharedAppUrl& app_url,
                       const shell::NewWindowRequest& request) {
  // A frame's script alone acts on nothing: only the user's own action or
  // the top-level page moves the window, the stored host or the main window.
  if (!request.user_gesture && !request.from_top_level) return;
  const std::string& url_text = request.url;
  auto url = shell::Url::parse(url_text);
  if (url) {
    if (auto action = parse_chrome_action(*url)) {
      perform_chrome_action(app, *action, app_url->get());
      return;
    }
  }
  if (url && url->host() && is_service_domain(*url->host())) {
    // Sign-in and other service pages open in the main window, never in a
    // second one; a service host on another scheme (a local file, plain
    // http) is not the service and goes nowhere.
    if (url->scheme() != "https") return;
    record_service_host(app, *app_url, *url->host());
    (void)app.spawn("", [app, target = *url] {
      auto window = app.get_window(kMainWindowLabel);
      if (!window) return;
      if (auto r = window->webview()->navigate(target); !r) {
        shell::log_error(app, "[cookies] navigate auth window:", r.error());
      }
    });
    return;
  }
  if (url_text.starts_with("about:blank")) return;
  // Only the user's click opens the desktop's browser or mail program: a
  // page's script alone could open any number of them.
  if (!request.user_gesture) return;
  if (url && (url->scheme() == "http" || url->scheme() == "https" || url->scheme() == "mailto")) {
    (void)app.open_url(url_text);
  }
}

void listen_tray_actions(const shell::App& app, SharedAppUrl app_url) {
  app.listen("tray:action", [app, app_url](const std::string& payload) {
    // The payload may come as a JSON string with its quotes or as bare text; "refresh" is
    // recognised either way, and unknown actions are ignored.
    std::string_view action = payload;
    while (action.starts_with('"')) action.remove_prefix(1);
    while (action.ends_with('"')) action.remove_suffix(1);
    if (action == "refresh") {
      navigate_main_window(app, app_url->get());
    } else if (action == "sign-out") {
      sign_out(app, app_url->get());
    }
  });
}

}  // namespace ostrum
