#pragma once

// The web view inside a window: made with the window, it fills the area the
// window gives it, follows its size and background, and tells the window
// whether the page shows its own title bar (set_drag_strip_shown). A build
// without the web view (VT_WEBVIEW2=OFF) has an absent one whose every
// operation fails with one clear error.

#include <windows.h>

#include <memory>

#include "shell/window.hpp"

namespace shell::win32 {

struct Core;

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual std::shared_ptr<WebView> view() = 0;
  // UI thread: the window's client area changed, or its background did.
  virtual void resize(const RECT& client) = 0;
  virtual void set_background(Rgba color) = 0;
  // UI thread: the window has the keyboard focus; the page takes it.
  virtual void focus() = 0;
  // UI thread: the window moved on the screen, or it became seen (shown and
  // not minimised) or unseen.
  virtual void moved() = 0;
  virtual void set_seen(bool seen) = 0;
  // UI thread: the window is going; nothing may reach it afterwards.
  virtual void close() = 0;
};

inline constexpr const char* kNoWebViewHost = "this build has no web view (it needs the WebView2 host)";

// UI thread. Fails when the web engine cannot be reached at all (no runtime);
// the user has then been told.
Result<std::unique_ptr<WebViewHost>> make_web_view_host(const std::weak_ptr<Core>& core, HWND window,
                                                        const WindowDesc& desc);

}  // namespace shell::win32
