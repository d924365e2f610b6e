// Where the page goes: the top-level page's navigations starting and
// completed, the address it shows, and its requests for a new window, each
// into the window's hooks; and whether the page shows its title bar.

#include <nlohmann/json.hpp>

#include "webview2_host.hpp"

namespace shell::win32 {

namespace {

// Whether the top-level page asked for a pop-up, not one of its frames;
// false where the runtime does not say.
bool from_top_level(ICoreWebView2NewWindowRequestedEventArgs* args) {
  auto args3 = ComPtr<ICoreWebView2NewWindowRequestedEventArgs>::share(args)
                   .query<ICoreWebView2NewWindowRequestedEventArgs3>();
  ComPtr<ICoreWebView2FrameInfo> source;
  if (!args3 || FAILED(args3->get_OriginalSourceFrameInfo(source.put()))) return false;
  auto info = source.query<ICoreWebView2FrameInfo2>();
  COREWEBVIEW2_FRAME_KIND kind = COREWEBVIEW2_FRAME_KIND_UNKNOWN;
  return info && SUCCEEDED(info->get_FrameKind(&kind)) && kind == COREWEBVIEW2_FRAME_KIND_MAIN_FRAME;
}

}  // namespace

void Wv2View::add_navigation_events() {
  // The top-level frame's navigations only: a frame's own come through
  // FrameNavigationStarting, which the program is never asked about. The
  // reserved path loads in neither.
  listen(web.get(), &ICoreWebView2::add_NavigationStarting, &ICoreWebView2::remove_NavigationStarting,
         &Wv2View::on_navigation_starting);
  listen(web.get(), &ICoreWebView2::add_FrameNavigationStarting,
         &ICoreWebView2::remove_FrameNavigationStarting, &Wv2View::on_frame_navigation_starting);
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
  if (!allowed || on_reserved_path(desc.reserved_path, uri)) {
    args->put_Cancel(TRUE);
    announced.refused(id);
    return S_OK;
  }
  if (announced.allowed(id, uri)) {
    set_drag_strip_shown(parent, false);
    dispatch_page_load(PageLoadEvent{uri, PageLoadPhase::started});
  }
  return S_OK;
}

HRESULT Wv2View::on_frame_navigation_starting(ICoreWebView2*,
                                              ICoreWebView2NavigationStartingEventArgs* args) {
  if (!args) return S_OK;
  CoTaskText raw;
  args->get_Uri(raw.put());
  if (on_reserved_path(desc.reserved_path, raw.utf8())) args->put_Cancel(TRUE);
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
  auto told = announced.completed(id);
  if (!told) return S_OK;
  const std::string url = std::move(*told);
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
  NewWindowRequest request{popup_address(uri), gesture != FALSE, from_top_level(args)};
  // The hook may open the default browser, a shell call that can block:
  // not inside the engine's event.
  best_effort(c->post([weak = weak_from_this(), request = std::move(request)] {
    auto self = weak.lock();
    if (self && self->alive() && self->desc.on_new_window) self->desc.on_new_window(request);
  }));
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
