#pragma once

// WebView2Loader.dll, loaded at run time from the program's own folder: the
// two entry points the host uses.

#include <windows.h>

#include <WebView2.h>

#include <string>
#include <string_view>

#include "internal.hpp"
#include "shell/result.hpp"

namespace shell::win32 {

inline constexpr const char* kNoView = "the web view could not be made: ";

// The engine's runtime cannot be reached, and why.
inline Error no_runtime(std::string_view why) {
  return Error{kNoRuntimeText + std::string(why), ErrorKind::runtime_missing};
}
// What the user is told of a view that cannot be made.
inline std::string view_failure(const Error& why) {
  return why.kind == ErrorKind::runtime_missing ? why.text : kNoView + why.text;
}

struct Webview2Loader {
  using CreateEnvironment =
      HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  using BrowserVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

  CreateEnvironment create_environment = nullptr;
  BrowserVersion browser_version = nullptr;
};

// Loads the loader once per process; an error says why the runtime cannot
// be reached (no loader file, no entry point, no installed runtime).
Result<Webview2Loader> webview2_loader();

// Whether an HRESULT of the engine's creation means there is no runtime.
bool runtime_missing(HRESULT hr);

}  // namespace shell::win32
