// The stand-in's web view: navigations and their events, the page's pop-ups,
// downloads and failed processes, scripts, resource filters and cookies.

#include <shlobj.h>

#include <algorithm>
#include <map>

#include "cookies.hpp"
#include "downloads.hpp"
#include "engine.hpp"
#include "resources.hpp"

namespace standin {

namespace {

std::string one_line(const std::wstring& text, size_t limit) {
  auto s = narrow(text.c_str());
  for (auto& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s.size() > limit ? s.substr(0, limit) : s;
}

std::wstring host_of(const std::wstring& uri) {
  auto colon = uri.find(L"://");
  if (colon == std::wstring::npos) return {};
  auto rest = uri.substr(colon + 3);
  auto host = rest.substr(0, rest.find_first_of(L"/?#:"));
  return host;
}

// "*" stands for any run of characters, as in the engine's filters.
bool glob(const wchar_t* pattern, const wchar_t* text) {
  if (!*pattern) return !*text;
  if (*pattern == L'*') return glob(pattern + 1, text) || (*text && glob(pattern, text + 1));
  return towlower(*pattern) == towlower(*text) && glob(pattern + 1, text + 1);
}

}  // namespace

CoreView::CoreView(std::shared_ptr<Ui> ui, Ref<ICoreWebView2Environment> env, std::wstring folder)
    : Com("ICoreWebView2"),
      ui_(std::move(ui)),
      env_(std::move(env)),
      folder_(std::move(folder)),
      settings_(make_settings()),
      cookies_(Ref<CookieManager>::adopt(new CookieManager(ui_, folder_))),
      profile_(make_profile(ui_, folder_, cookies_)) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.views.emplace_back(this, ui_);
}

HRESULT CoreView::usable(const char* what) {
  if (!ui_->is_current()) {
    problem(std::string("ICoreWebView2::") + what + " called off the UI thread");
    return RPC_E_WRONG_THREAD;
  }
  if (closed_) {
    problem(std::string("ICoreWebView2::") + what + " called after the controller was closed");
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  return S_OK;
}

void CoreView::close() {
  if (closed_) return;
  closed_ = true;
  navigation_starting_.clear();
  content_loading_.clear();
  source_changed_.clear();
  history_changed_.clear();
  navigation_completed_.clear();
  frame_navigation_starting_.clear();
  frame_navigation_completed_.clear();
  process_failed_.clear();
  new_window_.clear();
  title_changed_.clear();
  resource_requested_.clear();
  dom_content_loaded_.clear();
  download_starting_.clear();
  close_requested_.clear();
  permission_requested_.clear();
  web_message_.clear();
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::erase_if(s.views, [this](const auto& v) { return v.first == this; });
}

void CoreView::drop() {
  close();
  settings_.reset();
  cookies_.reset();
  profile_.reset();
  env_.reset();
}

CoreView* CoreView::find(const CoreView* view) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  for (auto& v : s.views) {
    if (v.first == view) return v.first;
  }
  return nullptr;
}

HRESULT CoreView::get_Settings(ICoreWebView2Settings** out) {
  if (auto hr = usable("get_Settings"); FAILED(hr)) return hr;
  return settings_.copy_to(out);
}

HRESULT CoreView::get_Source(LPWSTR* out) {
  if (auto hr = usable("get_Source"); FAILED(hr)) return hr;
  return out_string(source_, out);
}

HRESULT CoreView::Navigate(LPCWSTR uri) {
  if (auto hr = usable("Navigate"); FAILED(hr)) return hr;
  if (!uri) return E_POINTER;
  std::wstring target = uri;
  if (target.find(L':') == std::wstring::npos) return E_INVALIDARG;
  log("navigate " + narrow(uri));
  start_navigation(target, FALSE, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
  return S_OK;
}

HRESULT CoreView::NavigateToString(LPCWSTR html) {
  if (auto hr = usable("NavigateToString"); FAILED(hr)) return hr;
  if (!html) return E_POINTER;
  log("navigate-to-string " + one_line(html, 60));
  start_navigation(L"about:blank", FALSE, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
  return S_OK;
}

HRESULT CoreView::Reload() {
  if (auto hr = usable("Reload"); FAILED(hr)) return hr;
  log("reload " + narrow(source_.c_str()));
  set_hung(false);  // a new page process
  start_navigation(source_, FALSE, COREWEBVIEW2_NAVIGATION_KIND_RELOAD);
  return S_OK;
}

HRESULT CoreView::Stop() {
  if (auto hr = usable("Stop"); FAILED(hr)) return hr;
  return S_OK;
}

// The events of one navigation, each in its own later turn of the loop, in
// the engine's documented order: NavigationStarting, SourceChanged,
// ContentLoading, HistoryChanged, DOMContentLoaded, NavigationCompleted. A
// navigation that a newer one replaces ends unsuccessful.
void CoreView::start_navigation(std::wstring uri, BOOL user, COREWEBVIEW2_NAVIGATION_KIND kind) {
  auto self = Ref<CoreView>::share(this);
  ui_->post([self, uri, user, kind] {
    auto* v = self.get();
    if (v->closed_) return;
    UINT64 id = ++v->next_navigation_;
    if (v->current_navigation_ != 0)
      v->complete(v->current_navigation_, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
    v->current_navigation_ = id;
    auto args = Ref<NavigationStartingArgs>::adopt(new NavigationStartingArgs(uri, user, id, kind));
    log("navigation-starting " + narrow(uri.c_str()));
    v->navigation_starting_.raise(static_cast<ICoreWebView2*>(v),
                                  static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
    if (args->cancel) {
      log("navigation-cancelled " + narrow(uri.c_str()));
      v->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
      return;
    }
    v->fetch(id, uri);
  });
}

// The document: from the host when one of its filters matches, from a mapped
// folder, else from the (imagined) network, which always answers.
void CoreView::fetch(UINT64 id, const std::wstring& uri) {
  bool filtered = false;
  for (const auto& f : filters_) {
    if ((f.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL ||
         f.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT) &&
        glob(f.first.c_str(), uri.c_str()))
      filtered = true;
  }
  auto self = Ref<CoreView>::share(this);
  if (!filtered || resource_requested_.empty()) {
    COREWEBVIEW2_WEB_ERROR_STATUS error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    {
      auto& s = state();
      std::lock_guard lock(s.mu);
      if (auto it = s.unreachable.find(host_of(uri)); it != s.unreachable.end()) error = it->second;
    }
    if (error != COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN) {
      ui_->post([self, id, uri, error] { self->fail(id, uri, error); });
      return;
    }
    int status = 200;
    if (auto it = virtual_hosts_.find(host_of(uri)); it != virtual_hosts_.end()) {
      auto rest = uri.substr(uri.find(it->first) + it->first.size());
      rest = rest.substr(0, rest.find_first_of(L"?#"));
      for (auto& c : rest) {
        if (c == L'/') c = L'\\';
      }
      status = GetFileAttributesW((it->second + rest).c_str()) == INVALID_FILE_ATTRIBUTES ? 404 : 200;
    }
    ui_->post([self, id, uri, status] { self->commit(id, uri, status); });
    return;
  }
  auto args = Ref<ResourceRequestedArgs>::adopt(new ResourceRequestedArgs(uri));
  resource_requested_.raise(static_cast<ICoreWebView2*>(this),
                            static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
  args->deferrable_finish([self, id, uri, args] {
    int status = 200;
    if (auto* r = dynamic_cast<Response*>(args->response.get())) {
      status = 0;
      r->get_StatusCode(&status);
      auto body = r->body();
      {
        auto& s = state();
        std::lock_guard lock(s.mu);
        s.answered[narrow(uri.c_str())] = body;
      }
      log("resource " + narrow(uri.c_str()) + " " + std::to_string(status) + " " +
          narrow(r->header(L"Content-Type").c_str()) + " " + std::to_string(body.size()) + " bytes");
    } else if (args->response) {
      problem("a resource response that the environment did not make");
    }
    self->ui_->post([self, id, uri, status] { self->commit(id, uri, status); });
  });
}

void CoreView::show(const std::wstring& uri) {
  source_ = uri;
  auto changed = Ref<SourceChangedArgs>::adopt(new SourceChangedArgs());
  source_changed_.raise(static_cast<ICoreWebView2*>(this),
                        static_cast<ICoreWebView2SourceChangedEventArgs*>(changed.get()));
}

void CoreView::commit(UINT64 id, const std::wstring& uri, int status) {
  if (closed_ || id != current_navigation_) return;
  show(uri);
  // Settings of this kind take effect at a navigation.
  non_client_regions_ = setting_now(settings_.get(), "IsNonClientRegionSupportEnabled");
  settings_loaded(settings_.get());
  auto loading = Ref<ContentLoadingArgs>::adopt(new ContentLoadingArgs(id));
  content_loading_.raise(static_cast<ICoreWebView2*>(this),
                         static_cast<ICoreWebView2ContentLoadingEventArgs*>(loading.get()));
  history_changed_.raise(static_cast<ICoreWebView2*>(this), static_cast<IUnknown*>(nullptr));
  auto self = Ref<CoreView>::share(this);
  ui_->post([self, id, uri, status] {
    auto* v = self.get();
    if (v->closed_ || id != v->current_navigation_) return;
    auto loaded = Ref<DomContentLoadedArgs>::adopt(new DomContentLoadedArgs(id));
    v->dom_content_loaded_.raise(static_cast<ICoreWebView2*>(v),
                                 static_cast<ICoreWebView2DOMContentLoadedEventArgs*>(loaded.get()));
    if (status < 400 && uri.rfind(L"https://", 0) == 0) v->set_page_cookies(uri);
    v->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, status);
  });
}

// No server answered: the engine shows its own error page at the address
// and the navigation ends unsuccessful, with no HTTP status.
void CoreView::fail(UINT64 id, const std::wstring& uri, COREWEBVIEW2_WEB_ERROR_STATUS error) {
  if (closed_ || id != current_navigation_) return;
  show(uri);
  complete(id, error, 0);
}

void CoreView::complete(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status, int http) {
  if (id == current_navigation_) current_navigation_ = 0;
  log("navigation-completed " + std::to_string(id) + " " +
      (status == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN && http < 400 ? "ok" : "failed") + " " +
      std::to_string(static_cast<int>(status)) + " " + std::to_string(http));
  auto args = Ref<NavigationCompletedArgs>::adopt(new NavigationCompletedArgs(id, status, http));
  navigation_completed_.raise(static_cast<ICoreWebView2*>(this),
                              static_cast<ICoreWebView2NavigationCompletedEventArgs*>(args.get()));
}

void CoreView::set_page_cookies(const std::wstring& uri) {
  std::string list;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    list = s.page_cookies;
  }
  size_t at = 0;
  while (at < list.size()) {
    auto end = list.find(';', at);
    auto pair = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    pair.erase(0, pair.find_first_not_of(' '));
    if (auto eq = pair.find('='); eq != std::string::npos && eq > 0)
      page_cookie(uri, pair.substr(0, eq), pair.substr(eq + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

// A cookie the page sets for its own origin with document.cookie: host-only,
// path "/", no expiry, not secure.
void CoreView::page_cookie(const std::wstring& uri, const std::string& name, const std::string& value) {
  CookieData c;
  c.name = widen(name);
  c.value = widen(value);
  c.domain = host_of(uri);
  c.path = L"/";
  store_cookie(folder_, c);
}

void CoreView::frame_navigation(const std::wstring& uri) {
  if (closed_) return;
  UINT64 id = ++next_navigation_;
  log("frame-navigation-starting " + narrow(uri.c_str()));
  auto args = Ref<NavigationStartingArgs>::adopt(
      new NavigationStartingArgs(uri, FALSE, id, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT));
  frame_navigation_starting_.raise(static_cast<ICoreWebView2*>(this),
                                   static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
  bool cancelled = args->cancel;
  if (cancelled) log("frame-navigation-cancelled " + narrow(uri.c_str()));
  auto done = Ref<NavigationCompletedArgs>::adopt(new NavigationCompletedArgs(
      id,
      cancelled ? COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED : COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN,
      cancelled ? 0 : 200));
  frame_navigation_completed_.raise(static_cast<ICoreWebView2*>(this),
                                    static_cast<ICoreWebView2NavigationCompletedEventArgs*>(done.get()));
}

// Unless a handler handles it (or gives a view of its own), the engine opens
// the pop-up in a browser window of its own.
void CoreView::popup(const std::wstring& uri, BOOL user, bool from_frame) {
  if (closed_) return;
  log("new-window-requested " + narrow(uri.c_str()) + (user ? " gesture" : " script") +
      (from_frame ? " frame" : ""));
  auto args = Ref<NewWindowArgs>::adopt(new NewWindowArgs(
      uri, user, from_frame ? COREWEBVIEW2_FRAME_KIND_IFRAME : COREWEBVIEW2_FRAME_KIND_MAIN_FRAME));
  new_window_.raise(static_cast<ICoreWebView2*>(this),
                    static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
  args->deferrable_finish([args, uri] {
    if (args->handled) {
      log("popup-handled " + narrow(uri.c_str()));
    } else if (args->new_window) {
      log("popup-into-view " + narrow(uri.c_str()));
    } else {
      log("popup-window-opened " + narrow(uri.c_str()));
      problem("a pop-up opened a browser window of its own: " + narrow(uri.c_str()));
    }
  });
}

void CoreView::download(const std::wstring& uri, const std::string& name, const std::string& body, int how) {
  if (closed_) return;
  auto op = Ref<DownloadOperation>::adopt(new DownloadOperation(ui_, uri, body, how));
  PWSTR folder = nullptr;
  std::wstring proposed;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder))) proposed = folder;
  CoTaskMemFree(folder);
  op->path = proposed + L"\\" + widen(name);
  log("download-starting " + narrow(uri.c_str()) + " " + narrow(op->path.c_str()));
  auto args = Ref<DownloadStartingArgs>::adopt(new DownloadStartingArgs(op));
  download_starting_.raise(static_cast<ICoreWebView2*>(this),
                           static_cast<ICoreWebView2DownloadStartingEventArgs*>(args.get()));
  auto self = Ref<CoreView>::share(this);
  args->deferrable_finish([self, args, op] {
    if (args->cancel) {
      op->end(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED);
      return;
    }
    if (!args->handled) log("download-dialog-shown");
    self->ui_->post([op] { op->run(); });
  });
}

void CoreView::process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (closed_) return;
  log("process-failed " + std::to_string(static_cast<int>(kind)));
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    hung_ = true;  // reported again, by the test, until the page answers
  } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED) {
    log("frame-error-page");  // the frames of that process show the engine's error page
  } else {
    // The page is gone with its process.
    current_navigation_ = 0;
  }
  auto args = Ref<ProcessFailedArgs>::adopt(new ProcessFailedArgs(kind));
  process_failed_.raise(static_cast<ICoreWebView2*>(this),
                        static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
}

bool CoreView::drags_at(POINT at) {
  if (closed_ || !non_client_regions_) return false;
  auto& s = state();
  std::lock_guard lock(s.mu);
  return std::any_of(s.drag_regions.begin(), s.drag_regions.end(),
                     [&](const RECT& r) { return PtInRect(&r, at) != FALSE; });
}

void CoreView::set_hung(bool hung) {
  hung_ = hung;
  if (hung) return;
  auto answers = std::move(held_answers_);
  held_answers_.clear();
  if (!answers.empty()) log("page-answered");
  for (auto& answer : answers) ui_->post(std::move(answer));
}

HRESULT CoreView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR js, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) {
  if (auto hr = usable("AddScriptToExecuteOnDocumentCreated"); FAILED(hr)) return hr;
  if (!js) return E_POINTER;
  std::wstring id = std::to_wstring(++next_script_);
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.scripts.push_back(narrow(js));
  }
  log("add-script " + narrow(id.c_str()) + " " + one_line(js, 80));
  if (h) {
    ui_->post([id, h = Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(h)] {
      InCallback during;
      h->Invoke(S_OK, id.c_str());
    });
  }
  return S_OK;
}

HRESULT CoreView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  if (auto hr = usable("RemoveScriptToExecuteOnDocumentCreated"); FAILED(hr)) return hr;
  log("remove-script " + narrow(id));
  return S_OK;
}

HRESULT CoreView::ExecuteScript(LPCWSTR js, ICoreWebView2ExecuteScriptCompletedHandler* h) {
  if (auto hr = usable("ExecuteScript"); FAILED(hr)) return hr;
  if (!js) return E_POINTER;
  log("execute-script " + one_line(js, 60));
  if (h) {
    const wchar_t* answer = L"null";
    const std::wstring script = js;
    const std::wstring query = L"!!document.querySelector(\"";
    if (script.starts_with(query) && script.ends_with(L"\")")) {
      const std::wstring selector = script.substr(query.size(), script.size() - query.size() - 2);
      auto& s = state();
      std::lock_guard lock(s.mu);
      answer = std::ranges::find(s.page_elements, selector) != s.page_elements.end() ? L"true" : L"false";
    }
    auto complete = [h = Ref<ICoreWebView2ExecuteScriptCompletedHandler>::share(h), answer] {
      InCallback during;
      h->Invoke(S_OK, answer);
    };
    // A page that does not answer runs no script until it does.
    if (hung_) {
      held_answers_.push_back(std::move(complete));
    } else {
      ui_->post(std::move(complete));
    }
  }
  return S_OK;
}

HRESULT CoreView::AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (auto hr = usable("AddWebResourceRequestedFilter"); FAILED(hr)) return hr;
  if (!uri) return E_POINTER;
  filters_.emplace_back(uri, context);
  log("resource-filter " + narrow(uri) + " " + std::to_string(static_cast<int>(context)));
  return S_OK;
}

HRESULT CoreView::RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                   const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (auto hr = usable("RemoveWebResourceRequestedFilter"); FAILED(hr)) return hr;
  if (!uri) return E_POINTER;
  auto n = std::erase_if(filters_, [&](const auto& f) { return f.first == uri && f.second == context; });
  return n ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

HRESULT CoreView::AddWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) {
  return AddWebResourceRequestedFilter(uri, context);
}

HRESULT CoreView::RemoveWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) {
  return RemoveWebResourceRequestedFilter(uri, context);
}

HRESULT CoreView::SetVirtualHostNameToFolderMapping(LPCWSTR host, LPCWSTR folder,
                                                    COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) {
  if (auto hr = usable("SetVirtualHostNameToFolderMapping"); FAILED(hr)) return hr;
  if (!host || !folder) return E_POINTER;
  virtual_hosts_[host] = folder;
  log("virtual-host " + narrow(host) + " " + narrow(folder));
  return S_OK;
}

HRESULT CoreView::ClearVirtualHostNameToFolderMapping(LPCWSTR host) {
  if (auto hr = usable("ClearVirtualHostNameToFolderMapping"); FAILED(hr)) return hr;
  if (!host) return E_POINTER;
  return virtual_hosts_.erase(host) ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

HRESULT CoreView::get_CookieManager(ICoreWebView2CookieManager** out) {
  if (auto hr = usable("get_CookieManager"); FAILED(hr)) return hr;
  return cookies_.copy_to(out);
}

HRESULT CoreView::get_Environment(ICoreWebView2Environment** out) {
  if (auto hr = usable("get_Environment"); FAILED(hr)) return hr;
  return env_.copy_to(out);
}

HRESULT CoreView::get_Profile(ICoreWebView2Profile** out) {
  if (auto hr = usable("get_Profile"); FAILED(hr)) return hr;
  return profile_.copy_to(out);
}

HRESULT CoreView::get_DocumentTitle(LPWSTR* out) {
  if (auto hr = usable("get_DocumentTitle"); FAILED(hr)) return hr;
  return out_string(L"", out);
}

HRESULT CoreView::get_BrowserProcessId(UINT32* out) {
  return give(out, static_cast<UINT32>(GetCurrentProcessId()));
}
HRESULT CoreView::get_CanGoBack(BOOL* out) {
  return give(out, FALSE);
}
HRESULT CoreView::get_CanGoForward(BOOL* out) {
  return give(out, FALSE);
}

}  // namespace standin
