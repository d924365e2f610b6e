// The WebView2 loader, by its full path beside the program: never through
// the DLL search path, where a planted copy could take its place.

#include "webview2_loader.hpp"

#include <mutex>

#include "com.hpp"
#include "internal.hpp"

namespace shell::win32 {

namespace {

Result<Webview2Loader> load() {
  auto program = program_file();
  if (!program) return no_runtime("program path: " + program.error());
  const auto path = program->parent_path() / L"WebView2Loader.dll";
  // Its own imports from System32 only, as the program's.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return no_runtime(last_error("load " + narrow(path.wstring())));
  // Kept loaded for the life of the process: the engine's objects live in it.
  Webview2Loader out;
  out.create_environment = reinterpret_cast<Webview2Loader::CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  out.browser_version = reinterpret_cast<Webview2Loader::BrowserVersion>(
      reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!out.create_environment || !out.browser_version)
    return no_runtime("WebView2Loader.dll lacks its entry points");
  CoTaskText version;
  HRESULT hr = out.browser_version(nullptr, version.put());
  std::string found = version.utf8();
  if (FAILED(hr)) return no_runtime(hresult_text(hr));
  if (found.empty()) return no_runtime("no installed version found");
  return out;
}

}  // namespace

Result<Webview2Loader> webview2_loader() {
  static std::mutex mu;
  static std::optional<Result<Webview2Loader>> loaded;
  std::lock_guard lock(mu);
  if (!loaded || !*loaded) loaded = load();
  return *loaded;
}

// The loader's documented answer when it finds no runtime.
bool runtime_missing(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

}  // namespace shell::win32
