#pragma once

// Ends the sign-in: the service's cookies leave the web view and cookies.json,
// the host preference goes, and the window returns to the application page.

#include "shell/app.hpp"
#include "shell/result.hpp"
#include "shell/url.hpp"
#include "shell/webview.hpp"

namespace ostrum {

// Starts the sign-out on its own thread and returns at once.
void sign_out(const shell::App& app, shell::Url app_url);

// The clean-up part: web view cookies and data, and cookies.json. Worker-only.
shell::Result<void> sign_out_cleanup(const shell::App& app, shell::WebView& webview);

}  // namespace ostrum
