#pragma once

// Keeps cookies.json in step with the main web view's sign-in cookies: a
// poll every 5 seconds, a save after each service page load while signed in,
// and a last save on every way out.

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrum/session/cookie_file.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/clock.hpp"
#include "shell/result.hpp"
#include "shell/webview.hpp"

namespace ostrum {

// Lifetime given to session cookies so that they survive a restart (180 days).
inline constexpr std::int64_t kSessionCookieLifetime = 15552000;

// Keeps the cookies of the service's and the company's domains, as records.
std::vector<StoredCookie> convert_cookies(const std::vector<shell::Cookie>& cookies, shell::TimePoint now);

// Drops the records that JSON cannot hold (a name, value or path that is not
// UTF-8), so that one such cookie does not stop the others being saved. Each
// is named once per run in a log line, without its value.
void leave_out_unwritable(const shell::App& app, std::vector<StoredCookie>& cookies);

// Worker-only (the listing waits for the UI thread). Error: "cookies(): …".
shell::Result<std::vector<StoredCookie>> capture_webview_cookies(const shell::App& app,
                                                                 shell::WebView& webview);
shell::Result<bool> has_auth_cookies(const shell::App& app, shell::WebView& webview);

// Writes cookies.json when the captured set changed; never replaces a file
// holding a sign-in by a set without one. Worker-only.
shell::Result<void> persist_session(const shell::App& app, shell::WebView& webview);

// A capture every 5 s until the app begins to quit.
void start_poll_worker(const shell::App& app, std::shared_ptr<shell::Window> main_window);
// One capture after a service page finished loading, when signed in.
void start_save_on_auth(const shell::App& app, std::shared_ptr<shell::WebView> webview);

// tray-core's before-quit hook.
void persist_before_quit(const shell::App& app);
// The first exit request of the loop waits until the cookies are saved.
void persist_on_exit_request(const shell::App& app, shell::RunEvent& event);

}  // namespace ostrum
