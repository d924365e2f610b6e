// The web view host of a window: WebView2, or in a build without it
// (VT_WEBVIEW2=OFF) an empty client area and a web view that refuses
// everything, saying why.

#include "webview_host.hpp"

#include "internal.hpp"

namespace shell::win32 {

#ifndef VT_HAVE_WEBVIEW2
namespace {

class AbsentWebView final : public WebView {
 public:
  AbsentWebView(std::weak_ptr<Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Result<void> navigate(const Url&) override { return missing(); }
  Result<void> eval(const std::string&) override { return missing(); }
  Result<std::string> url() override { return missing(); }
  Result<void> set_background_color(Rgba) override { return missing(); }

  // The thread check comes before the refusal, so a call on the UI thread gets the same error text
  // that Wv2View::worker_call gives.
  Result<std::vector<Cookie>> cookies() override {
    if (auto r = worker_only("cookies()"); !r) return r.error_value();
    return missing();
  }
  Result<void> delete_cookie(const Cookie&) override {
    if (auto r = worker_only("delete_cookie"); !r) return r;
    return missing();
  }
  Result<void> clear_all_browsing_data() override {
    if (auto r = worker_only("clear_all_browsing_data"); !r) return r;
    return missing();
  }
  Result<void> with_native(std::function<void(NativeWebView&)>) override { return missing(); }

 private:
  static Error missing() { return Error{kNoWebViewHost}; }

  // These wait for the UI thread on a real engine: called there, they would
  // wait for themselves.
  Result<void> worker_only(const char* what) const {
    auto core = core_.lock();
    if (core && core->on_ui()) return shell::worker_only(what);
    return success();
  }

  std::weak_ptr<Core> core_;
  std::string label_;
};

class AbsentHost final : public WebViewHost {
 public:
  explicit AbsentHost(std::shared_ptr<WebView> view) : view_(std::move(view)) {}
  std::shared_ptr<WebView> view() override { return view_; }
  void resize(const RECT&) override {}
  void set_background(Rgba) override {}
  void focus() override {}
  void moved() override {}
  void set_seen(bool) override {}
  void close() override {}

 private:
  // Shared with Win32Window::view and whoever asked for it, so the view can outlive this host.
  std::shared_ptr<WebView> view_;
};

}  // namespace

#else
Result<std::unique_ptr<WebViewHost>> make_webview2_host(const std::weak_ptr<Core>& core, HWND window,
                                                        const WindowDesc& desc);
#endif

Result<std::unique_ptr<WebViewHost>> make_web_view_host(const std::weak_ptr<Core>& core, HWND window,
                                                        const WindowDesc& desc) {
#ifdef VT_HAVE_WEBVIEW2
  return make_webview2_host(core, window, desc);
#else
  (void)window;
  // Succeeds even without an engine: an error here would make create_win32_window destroy the new
  // window.
  return std::unique_ptr<WebViewHost>(
      std::make_unique<AbsentHost>(std::make_shared<AbsentWebView>(core, desc.label)));
#endif
}

}  // namespace shell::win32
