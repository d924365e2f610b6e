// Where the page goes: the top-level page's navigations starting and
// completed, the address it shows, and its requests for a new window, each
// into the window's hooks; and whether the page shows its title bar.

#include <nlohmann/json.hpp>

#include "webview2_host.hpp"

namespace shell::win32 {

void Wv2View::add_navigation_events() {
  // The top-level frame's navigations only: a frame's own come through
  // FrameNavigationStarting, which the program is never asked about.
  listen(web.get(), &ICoreWebView2::add_NavigationStarting, &ICoreWebView2::remove_NavigationStarting,
         &Wv2View::on_navigation_starting);
  listen(web.get(), &ICoreWebView2::add_NavigationCompleted, &ICoreWebView2::remove_NavigationCompleted,
         &Wv2View::on_navigation_completed);
  listen(web.get(), &ICoreWebView2::add_SourceChanged, &ICoreWebView2::remove_SourceChanged,
         &Wv2View::on_source_changed);
  listen(web.get(), &ICoreWebView2::add_NewWindowRequested, &ICoreWebView2::remove_NewWindowRequested,
         &Wv2View::on_new_window_requested);
}

HRESULT Wv2View::on_navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
  if (!args) return S_OK;
  CoTaskText raw;
  args->get_Uri(raw.put());
  const std::string uri = raw.utf8();
  UINT64 id = 0;
  args->get_NavigationId(&id);
  if (error_page_starts(uri, id)) return S_OK;
  bool allowed = true;
  if (auto hook = desc.on_navigation) {
    if (auto parsed = Url::parse(uri)) allowed = hook(*parsed);
  }
  if (!allowed) {
    args->put_Cancel(TRUE);
    announced.erase(id);  // a refused redirect ends its load untold
    return S_OK;
  }
  // A server's redirect is asked about again, but it is the same load.
  const bool known = announced.contains(id);
  announced[id] = uri;
  if (!known) {
    set_drag_strip_shown(parent, false);
    dispatch_page_load(PageLoadEvent{uri, PageLoadPhase::started});
  }
  return S_OK;
}

HRESULT Wv2View::on_navigation_completed(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
  if (!args) return S_OK;
  UINT64 id = 0;
  args->get_NavigationId(&id);
  BOOL ok = FALSE;
  args->get_IsSuccess(&ok);
  if (id != 0 && id == error_page.navigation) {
    if (ok) probe_bar();
    return S_OK;
  }
  auto it = announced.find(id);
  if (it == announced.end()) return S_OK;
  const std::string url = std::move(it->second);
  announced.erase(it);
  if (ok) probe_bar();
  dispatch_page_load(PageLoadEvent{url, PageLoadPhase::finished});
  if (!ok) load_failed(url, args);
  return S_OK;
}

HRESULT Wv2View::on_source_changed(ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs*) {
  if (!sender) return S_OK;
  CoTaskText raw;
  sender->get_Source(raw.put());
  std::string source = raw.utf8();
  // The program's page for a failed load stands at the failed address.
  if (!error_page.failed_url.empty() && source == error_page_address()) source = error_page.failed_url;
  set_url(std::move(source));
  return S_OK;
}

// Never a second window: the request is always handled here, and the
// program decides where the address goes.
HRESULT Wv2View::on_new_window_requested(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
  if (!args) return S_OK;
  args->put_Handled(TRUE);
  CoTaskText raw;
  args->get_Uri(raw.put());
  std::string uri = raw.utf8();
  BOOL gesture = FALSE;
  args->get_IsUserInitiated(&gesture);
  auto c = core();
  if (!desc.on_new_window || !c) return S_OK;
  // window.open() without an address would have shown about:blank.
  NewWindowRequest request{uri.empty() ? "about:blank" : std::move(uri), gesture != FALSE};
  // The hook may open the default browser, a shell call that can block:
  // not inside the engine's event.
  (void)c->post([weak = weak_from_this(), request = std::move(request)] {
    auto self = weak.lock();
    if (self && self->alive() && self->desc.on_new_window) self->desc.on_new_window(request);
  });
  return S_OK;
}

// Whether the page shows its title bar, for the window's own caption test
// where the engine leaves the page's drag area to the window.
void Wv2View::probe_bar() {
  if (!desc.drag_strip || desc.drag_strip->element.empty() || !web) return;
  const std::string script =
      "!!document.querySelector(" + nlohmann::json(desc.drag_strip->element).dump() + ")";
  auto weak = weak_from_this();
  auto done =
      make_handler<ICoreWebView2ExecuteScriptCompletedHandler>([weak](HRESULT hr, LPCWSTR result) -> HRESULT {
        auto self = weak.lock();
        if (self && self->alive() && SUCCEEDED(hr) && result) {
          set_drag_strip_shown(self->parent, std::wstring_view(result) == L"true");
        }
        return S_OK;
      });
  web->ExecuteScript(widen(script).c_str(), done.get());
}

}  // namespace shell::win32
