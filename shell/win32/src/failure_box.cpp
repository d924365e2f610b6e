// The box that tells the user that the window's web view (or the program)
// cannot start. A missing web engine is a path, not a dead end: the box
// offers Microsoft's download page of the runtime, and the installers ask
// whether Windows has one registered.

#include "internal.hpp"

namespace shell::win32 {

// Microsoft's documented test: the runtime's EdgeUpdate client key has a
// version "pv" other than empty or 0.0.0.0, per machine (in the 32-bit
// registry) or per user.
bool webview2_runtime_registered() {
  const std::wstring client = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::pair<HKEY, std::wstring> places[] = {{HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + client},
                                                  {HKEY_CURRENT_USER, L"Software\\" + client}};
  for (const auto& [root, key] : places) {
    wchar_t version[128] = {};
    DWORD size = sizeof version;
    if (RegGetValueW(root, key.c_str(), L"pv", RRF_RT_REG_SZ, nullptr, version, &size) != ERROR_SUCCESS)
      continue;
    if (version[0] != L'\0' && std::wstring_view(version) != L"0.0.0.0") return true;
  }
  return false;
}

void show_failure_box(const std::string& title, const std::string& text, bool runtime_missing) {
  if (!runtime_missing) {
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return;
  }
  const std::string ask =
      text + "\n\n" + title +
      " needs the Microsoft Edge WebView2 Runtime. Open Microsoft's download page for it?";
  if (MessageBoxW(nullptr, widen(ask).c_str(), widen(title).c_str(),
                  MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND) == IDYES) {
    best_effort(open_with_default_handler(kWebView2DownloadPage));
  }
}

void offer_webview2_runtime_if_missing(const std::string& product_name) {
  if (webview2_runtime_registered()) return;
  show_failure_box(product_name, std::string(kNoRuntimeText) + "Windows has no version of it registered.",
                   true);
}

}  // namespace shell::win32
