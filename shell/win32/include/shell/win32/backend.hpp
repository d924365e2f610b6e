#pragma once

// The real Windows desktop: Win32 windows, the notification area, the Windows
// shell's facilities. Nothing of Win32 shows through this header.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace shell::win32 {

struct Options {
  // The command line, program path first.
  std::vector<std::string> args;
  // Called on the UI thread once setup has run (tests wait for it).
  std::function<void(App&)> on_setup_done;
  // Tells the user that a window's web view cannot be made (no runtime, or
  // the engine failed), with the reason (UI thread); by default a message
  // box. The app then ends with 1.
  std::function<void(const std::string&)> on_web_view_failure;
  // Tells the user that the app cannot start (setup failed: the settings,
  // the window, the tray icon), with the reason (UI thread); by default a
  // message box. The app then ends with 1.
  std::function<void(const std::string&)> on_start_failure;
};

std::shared_ptr<Backend> make_backend(Options options);

// This process's command line as UTF-8, program path first.
std::vector<std::string> command_line();

// A program built as a GUI program has no console: when it was started from
// one, or with its standard error redirected, its diagnostics still go there.
void attach_standard_streams();

// Before the program's files are removed: asks a running copy of the app to
// exit (its exit request: the session is saved first) and waits up to `wait`
// for it to end, then removes its start-at-sign-in entry from the Run key.
Result<void> prepare_uninstall(const AppContext& context, std::chrono::milliseconds wait);

// The installers' check after installing: when Windows has no WebView2
// Runtime registered, the user is told and offered Microsoft's download
// page (waits for the answer); nothing when it is there.
void offer_webview2_runtime_if_missing(const std::string& product_name);

}  // namespace shell::win32
