// The stand-in engine's environment, controller and web view, and the two
// entry points of WebView2Loader.dll the program uses.

#include <shlobj.h>

#include <algorithm>
#include <map>

#include "cookies.hpp"
#include "downloads.hpp"
#include "engine.hpp"
#include "resources.hpp"

namespace standin {

namespace {

// Flattens text for the log, where each entry should stay on a single line. Every CR and LF turns
// into its own space, so "a\r\nb" comes out as "a  b" with two spaces. The limit counts chars of
// the narrowed string, not wide characters of the input; shorter text passes unshortened.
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
  // An exhausted pattern matches only exhausted text, so the whole URI must match and not just a
  // prefix.
  if (!*pattern) return !*text;
  // A star first tries to stand for nothing, then swallows one character and tries again. With
  // "a*c" against "abc", the star first tests "c" against "bc", fails, swallows the "b" and then
  // matches "c" with "c". Other characters compare without regard to case, and "?" has no special
  // meaning.
  if (*pattern == L'*') return glob(pattern + 1, text) || (*text && glob(pattern, text + 1));
  return towlower(*pattern) == towlower(*text) && glob(pattern + 1, text + 1);
}

// Holds the host's settings as a map from property name to value, filled only by writes. A
// property that was never written has no entry, which is how bool_get knows to fall back to the
// engine's default.
class Settings final : public Com<gen::NotImpl_ICoreWebView2Settings9, gen::in_chain_ICoreWebView2Settings9> {
 public:
  Settings() : Com("ICoreWebView2Settings") {}
  HRESULT bool_get(const char* name, BOOL* out) override {
    if (!out) return E_POINTER;
    auto it = values_.find(name);
    // The engine's defaults: on, but for these.
    bool off = std::string(name) == "IsPasswordAutosaveEnabled" ||
               std::string(name) == "IsNonClientRegionSupportEnabled";
    *out = it != values_.end() ? it->second : (off ? FALSE : TRUE);
    return S_OK;
  }
  // Any nonzero value is stored as TRUE, so a later read compares equal to TRUE whatever the host
  // passed in.
  HRESULT bool_put(const char* name, BOOL value) override {
    values_[name] = value ? TRUE : FALSE;
    log(std::string("setting ") + name + " " + (value ? "1" : "0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* out) override { return out_string(user_agent_, out); }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR ua) override {
    if (!ua) return E_POINTER;
    user_agent_ = ua;
    log("user-agent " + narrow(ua));
    return S_OK;
  }

 private:
  std::map<std::string, BOOL> values_;
  std::wstring user_agent_ =
      L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
      L"Safari/537.36 Edg/131.0.0.0";
};

// The profile works on a user data folder rather than on a view. It shares the view's cookie
// manager, so the host reaches the same object through either route.
class Profile final : public Com<gen::NotImpl_ICoreWebView2Profile8, gen::in_chain_ICoreWebView2Profile8> {
 public:
  Profile(std::shared_ptr<Ui> ui, std::wstring folder, Ref<CookieManager> cookies)
      : Com("ICoreWebView2Profile"),
        ui_(std::move(ui)),
        folder_(std::move(folder)),
        cookies_(std::move(cookies)) {}
  HRESULT STDMETHODCALLTYPE get_ProfileName(LPWSTR* v) override { return out_string(L"Default", v); }
  HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL* v) override { return give(v, FALSE); }
  HRESULT STDMETHODCALLTYPE get_ProfilePath(LPWSTR* v) override {
    return out_string(folder_ + L"\\EBWebView\\Default", v);
  }
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager** v) override {
    return cookies_.copy_to(v);
  }
  // Both public forms go through clear and differ only in the kinds they pass and the log line
  // they leave.
  HRESULT STDMETHODCALLTYPE ClearBrowsingData(COREWEBVIEW2_BROWSING_DATA_KINDS kinds,
                                              ICoreWebView2ClearBrowsingDataCompletedHandler* h) override {
    return clear(kinds, "clear-browsing-data " + std::to_string(static_cast<int>(kinds)), h);
  }
  HRESULT STDMETHODCALLTYPE ClearBrowsingDataAll(ICoreWebView2ClearBrowsingDataCompletedHandler* h) override {
    return clear(COREWEBVIEW2_BROWSING_DATA_KINDS_ALL_PROFILE, "clear-browsing-data all", h);
  }

 private:
  // The thread is checked before the arguments, so a call from the wrong thread is reported even
  // when its handler is null. Completion is always reported through the handler in a later turn,
  // never from inside this call.
  HRESULT clear(COREWEBVIEW2_BROWSING_DATA_KINDS kinds, std::string line,
                ICoreWebView2ClearBrowsingDataCompletedHandler* handler) {
    if (!ui_->is_current()) {
      problem("ICoreWebView2Profile2::ClearBrowsingData called off the UI thread");
      return RPC_E_WRONG_THREAD;
    }
    if (!handler) return E_POINTER;
    // The lambda captures copies of the folder and line and a counted reference to the handler,
    // but not this, so the work can finish even if the host has released the profile meanwhile.
    ui_->post([folder = folder_, kinds, line,
               h = Ref<ICoreWebView2ClearBrowsingDataCompletedHandler>::share(handler)] {
      // "All site" and "all profile" are flags of their own that take
      // cookies with them.
      if (kinds & (COREWEBVIEW2_BROWSING_DATA_KINDS_COOKIES | COREWEBVIEW2_BROWSING_DATA_KINDS_ALL_SITE |
                   COREWEBVIEW2_BROWSING_DATA_KINDS_ALL_PROFILE))
        erase_cookies(
            folder, [](const CookieData&) { return true; }, line);
      else
        log(line);
      h->Invoke(S_OK);
    });
    return S_OK;
  }
  // Gives up the share in the cookie manager that the view's constructor handed over.
  void drop() override { cookies_.reset(); }
  std::shared_ptr<Ui> ui_;
  std::wstring folder_;
  Ref<CookieManager> cookies_;
};

}  // namespace

// ---- the web view ----

CoreView::CoreView(std::shared_ptr<Ui> ui, Ref<ICoreWebView2Environment> env, std::wstring folder)
    : Com("ICoreWebView2"),
      ui_(std::move(ui)),
      env_(std::move(env)),
      folder_(std::move(folder)),
      settings_(Ref<ICoreWebView2Settings>::adopt(new Settings())),
      cookies_(Ref<CookieManager>::adopt(new CookieManager(ui_, folder_))),
      profile_(Ref<ICoreWebView2Profile>::adopt(new Profile(ui_, folder_, cookies_))) {
  // The initializers above read the members ui_ and folder_, because the parameters of those names
  // have been moved from by then; those two members therefore have to be initialized before
  // cookies_ and profile_. The entry added here is a plain pointer without a reference, so it does
  // not keep the view alive, and close must take it out again.
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.views.emplace_back(this, ui_);
}

// Gate for the methods the host calls. The thread comes first because closed_ is not guarded by a
// lock and belongs to the UI thread. Both failures are logged as problems as well as returned, so
// a host that ignores the result still leaves a trace. After closing, callers get 0x8007139F,
// which is ERROR_INVALID_STATE (5023) as an HRESULT.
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

// Can run twice, once from the controller and once from drop; the second call returns at once. The
// flag is set before anything else so that turns already posted see it and stop, and emptying the
// handler lists keeps later raises from reaching the host.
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
  // The registry is shared state, so it changes under its mutex. Removing the entry here is what
  // keeps find from handing out a view that has been closed.
  std::lock_guard lock(s.mu);
  std::erase_if(s.views, [this](const auto& v) { return v.first == this; });
}

// Closing comes first, so the registry entry is gone before the members are. The reference to the
// environment goes last; until then the view keeps its environment alive.
void CoreView::drop() {
  close();
  settings_.reset();
  cookies_.reset();
  profile_.reset();
  env_.reset();
}

// The argument is compared as an address and not dereferenced, so a caller may ask about a view
// that no longer exists. It gets null once the view has closed. The result carries no added
// reference, and the lock is released on return.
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

// Gives the last committed address. During NavigationStarting that is still the old page, since
// source_ moves on in commit, and a cancelled navigation leaves it unchanged.
HRESULT CoreView::get_Source(LPWSTR* out) {
  if (auto hr = usable("get_Source"); FAILED(hr)) return hr;
  return out_string(source_, out);
}

// Success means only that the navigation was queued; its outcome arrives through the events. The
// one check of the address is for a colon: "example.com" is refused with E_INVALIDARG, while
// "about:blank" passes.
HRESULT CoreView::Navigate(LPCWSTR uri) {
  if (auto hr = usable("Navigate"); FAILED(hr)) return hr;
  if (!uri) return E_POINTER;
  std::wstring target = uri;
  if (target.find(L':') == std::wstring::npos) return E_INVALIDARG;
  log("navigate " + narrow(uri));
  start_navigation(target, FALSE, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
  return S_OK;
}

// The markup is not rendered. Its first 60 chars go to the log and the view then navigates to
// about:blank, which is also what get_Source reports afterwards. That address passes through the
// resource filters like any other.
HRESULT CoreView::NavigateToString(LPCWSTR html) {
  if (auto hr = usable("NavigateToString"); FAILED(hr)) return hr;
  if (!html) return E_POINTER;
  log("navigate-to-string " + one_line(html, 60));
  start_navigation(L"about:blank", FALSE, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
  return S_OK;
}

// Runs the whole navigation sequence again for the committed address, with a new navigation id and
// the reload kind in the starting arguments.
HRESULT CoreView::Reload() {
  if (auto hr = usable("Reload"); FAILED(hr)) return hr;
  log("reload " + narrow(source_.c_str()));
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
  // The counted reference keeps the view alive until the posted turn has run, even if the host
  // lets go of it in between. Whether it was closed is a separate matter, tested inside the turn.
  auto self = Ref<CoreView>::share(this);
  ui_->post([self, uri, user, kind] {
    auto* v = self.get();
    if (v->closed_) return;
    // The id is given out when the turn runs, not when Navigate was called. Suppose two calls are
    // made back to back and turns run in posting order: the first turn starts 1 and queues its
    // commit, the second completes 1 as cancelled and starts 2, and the commit for 1 then finds 2
    // current and does nothing.
    UINT64 id = ++v->next_navigation_;
    // Zero stands for no navigation in progress. The replaced navigation has to complete before
    // the new id is stored and announced, so the host sees the end of the old one ahead of the
    // start of the new one.
    if (v->current_navigation_ != 0)
      v->complete(v->current_navigation_, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
    v->current_navigation_ = id;
    auto args = Ref<NavigationStartingArgs>::adopt(new NavigationStartingArgs(uri, user, id, kind));
    log("navigation-starting " + narrow(uri.c_str()));
    v->navigation_starting_.raise(static_cast<ICoreWebView2*>(v),
                                  static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
    // The handler's verdict is read as soon as raise returns. A cancelled navigation still gets
    // its completed event, with HTTP status 0, but never reaches fetch or commit.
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

// Every top-level navigation that is reported as finished passes through here. The web error
// status UNKNOWN, which is 0, serves as "no error", so success also needs an HTTP status below
// 400: id 3 with 200 logs "navigation-completed 3 ok 0 200", and with 404 "navigation-completed 3
// failed 0 404".
void CoreView::complete(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status, int http) {
  // Cleared before the event is raised, so the navigation no longer counts as running while its
  // handlers do their work, and a later one does not cancel it a second time.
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
    // The list is copied in a short locked block, so the lock is not held while the cookies are
    // being stored.
    auto& s = state();
    std::lock_guard lock(s.mu);
    list = s.page_cookies;
  }
  size_t at = 0;
  // Splits a list such as "a=1; b=x=y;=z". The first piece gives a with "1"; the second loses its
  // leading space and splits at its first equals sign, giving b with "x=y"; the third has an empty
  // name and is skipped. A piece of nothing but spaces is erased whole and skipped too.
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
  // The cookie is filed under the user data folder, not under this view, so it lasts beyond the
  // view and is reached by the profile's clearing of the same folder. The domain comes from
  // host_of and so has no port.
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

// Builds the operation first, with its proposed path under the user's Downloads folder, so
// handlers of the starting event already find it filled in. The same operation object is shared by
// the event arguments and the code that later runs or ends it.
void CoreView::download(const std::wstring& uri, const std::string& name, const std::string& body,
                        bool fail) {
  if (closed_) return;
  auto op = Ref<DownloadOperation>::adopt(new DownloadOperation(uri, body));
  PWSTR folder = nullptr;
  std::wstring proposed;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder))) proposed = folder;
  // The shell allocates this string for the caller to free. The call is made whether or not the
  // lookup succeeded, since CoTaskMemFree accepts null.
  CoTaskMemFree(folder);
  op->path = proposed + L"\\" + widen(name);
  log("download-starting " + narrow(uri.c_str()) + " " + narrow(op->path.c_str()));
  auto args = Ref<DownloadStartingArgs>::adopt(new DownloadStartingArgs(op));
  download_starting_.raise(static_cast<ICoreWebView2*>(this),
                           static_cast<ICoreWebView2DownloadStartingEventArgs*>(args.get()));
  auto self = Ref<CoreView>::share(this);
  args->deferrable_finish([self, args, op, fail] {
    // A cancelled download is ended at once as cancelled by the user and never runs. Otherwise the
    // engine's own download dialog is logged as shown unless the handler claimed the event, and
    // the transfer starts in a later turn.
    if (args->cancel) {
      op->end(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED);
      return;
    }
    if (!args->handled) log("download-dialog-shown");
    self->ui_->post([op, fail] { op->run(fail); });
  });
}

// With current_navigation_ at zero, a commit still in the queue no longer matches and drops out,
// so a navigation cut off by the failure gets no NavigationCompleted event. The host learns of it
// from this event alone.
void CoreView::process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (closed_) return;
  log("process-failed " + std::to_string(static_cast<int>(kind)));
  // The page is gone with its process.
  current_navigation_ = 0;
  auto args = Ref<ProcessFailedArgs>::adopt(new ProcessFailedArgs(kind));
  process_failed_.raise(static_cast<ICoreWebView2*>(this),
                        static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
}

// Keeps the script text in the shared state instead of in the view. The id handed back is the
// running number as text. The handler is optional, and without one nothing is posted.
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
    // The id is captured as a string of its own, because the pointer given to Invoke has to be
    // valid in a later turn, when the local variable here is gone.
    ui_->post([id, h = Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(h)] {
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
    ui_->post(
        [h = Ref<ICoreWebView2ExecuteScriptCompletedHandler>::share(h), answer] { h->Invoke(S_OK, answer); });
  }
  return S_OK;
}

// Adding the same pair twice keeps two entries. That does not change matching in fetch, which only
// asks whether any filter fits.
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
  // Removal compares the pattern exactly as it was written, including its case, although matching
  // ignores case. All equal entries go together. If none was found the caller gets 0x80070490,
  // ERROR_NOT_FOUND (1168) as an HRESULT.
  auto n = std::erase_if(filters_, [&](const auto& f) { return f.first == uri && f.second == context; });
  return n ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// The request source kinds are left out of account here and in the matching removal, so a filter
// added through one form can be removed through the other.
HRESULT CoreView::AddWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) {
  return AddWebResourceRequestedFilter(uri, context);
}

HRESULT CoreView::RemoveWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) {
  return RemoveWebResourceRequestedFilter(uri, context);
}

// Mapping a host again replaces its folder. In fetch the path appended to the folder begins with a
// backslash, so the folder is expected without one at its end. The access kind plays no part.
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

// There is no separate browser process, so the host gets its own process id. This getter does not
// go through usable and therefore answers on any thread and after closing.
HRESULT CoreView::get_BrowserProcessId(UINT32* out) {
  return give(out, static_cast<UINT32>(GetCurrentProcessId()));
}
HRESULT CoreView::get_CanGoBack(BOOL* out) {
  return give(out, FALSE);
}
HRESULT CoreView::get_CanGoForward(BOOL* out) {
  return give(out, FALSE);
}

// ---- the controller ----

namespace {

constexpr const wchar_t* kViewClass = L"VtStandInWebView";

// The window keeps its background colour in its user data slot. Painting needs nothing else, so
// the procedure does not depend on the controller still being there.
LRESULT CALLBACK view_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // No page takes the pointer here: it goes to the host's window beneath, as
  // over the page's drag area of the real engine.
  if (msg == WM_NCHITTEST) return HTTRANSPARENT;
  if (msg == WM_ERASEBKGND) {
    RECT r;
    GetClientRect(hwnd, &r);
    auto color = static_cast<COLORREF>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(reinterpret_cast<HDC>(wp), &r, brush);
    // A new brush is made for each erase, so it has to be deleted each time or the process would
    // run out of GDI handles.
    DeleteObject(brush);
    // Tells Windows that the background has been erased, so it does not do so again.
    return 1;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The engine's window inside the host's: where the page is drawn and where the
// keyboard focus goes.
HWND make_view_window(HWND parent) {
  // A window class can be registered only once under its name in a module, while every controller
  // needs a window of it; the flag makes the first controller do it for all.
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = view_proc;
    wc.hInstance = module_instance();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kViewClass;
    RegisterClassExW(&wc);
  });
  // The window starts visible but with no size, and takes up space once the host calls put_Bounds.
  HWND view = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent,
                              nullptr, module_instance(), nullptr);
  // Matches the opaque white that background_ starts with. Left at its initial zero, the slot
  // would paint the view black.
  SetWindowLongPtrW(view, GWLP_USERDATA, static_cast<LONG_PTR>(RGB(255, 255, 255)));
  return view;
}

// Ties the child window to the web view and decides when both end. Closing can come from the
// host's Close or from release of the last reference; both lead to shut, and closed_ sees to it
// that it runs once. The event lists live here, apart from those of the view.
class Controller final
    : public Com<gen::NotImpl_ICoreWebView2Controller4, gen::in_chain_ICoreWebView2Controller4> {
 public:
  Controller(std::shared_ptr<Ui> ui, HWND parent, Ref<CoreView> view)
      : Com("ICoreWebView2Controller"), ui_(std::move(ui)), parent_(parent), view_(std::move(view)) {
    window_ = make_view_window(parent);
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    if (auto hr = usable("get_IsVisible"); FAILED(hr)) return hr;
    return give(v, visible_);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    if (auto hr = usable("put_IsVisible"); FAILED(hr)) return hr;
    visible_ = v ? TRUE : FALSE;
    // SW_SHOWNA shows the window without activating it, so making the view visible does not take
    // the focus from where the user is.
    ShowWindow(window_, v ? SW_SHOWNA : SW_HIDE);
    log(std::string("visible ") + (v ? "1" : "0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* v) override {
    if (auto hr = usable("get_Bounds"); FAILED(hr)) return hr;
    return give(v, bounds_);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    if (auto hr = usable("put_Bounds"); FAILED(hr)) return hr;
    bounds_ = r;
    // The bounds are edges, while MoveWindow wants a position and a size: {10, 20, 110, 220}
    // becomes 100 by 200 at (10, 20), measured in the parent's client area.
    MoveWindow(window_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* v) override { return give(v, zoom_); }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double v) override {
    // Zero and negative factors are refused and leave the old factor in place.
    if (v <= 0) return E_INVALIDARG;
    zoom_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (auto hr = usable("MoveFocus"); FAILED(hr)) return hr;
    SetFocus(window_);
    log("focus " + std::to_string(static_cast<int>(reason)));
    return S_OK;
  }
  // The registration methods below do not go through usable, so a host that unregisters after
  // Close is not reported for it.
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return move_focus_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken t) override {
    return move_focus_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler* h,
                                         EventRegistrationToken* t) override {
    return got_focus_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken t) override {
    return got_focus_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler* h,
                                          EventRegistrationToken* t) override {
    return lost_focus_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken t) override {
    return lost_focus_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                                      EventRegistrationToken* t) override {
    return accelerator_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken t) override {
    return accelerator_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override { return give(v, parent_); }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND v) override {
    if (auto hr = usable("put_ParentWindow"); FAILED(hr)) return hr;
    parent_ = v;
    // Moves the existing child window to its new parent, so the view, its handlers and its colour
    // carry over.
    SetParent(window_, v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    return usable("NotifyParentWindowPositionChanged");
  }
  // Does its own thread check in place of usable, because closing a second time is allowed: it
  // returns S_OK and logs nothing, whereas usable would report a problem.
  HRESULT STDMETHODCALLTYPE Close() override {
    if (!ui_->is_current()) {
      problem("ICoreWebView2Controller::Close called off the UI thread");
      return RPC_E_WRONG_THREAD;
    }
    if (closed_) return S_OK;
    shut();
    log("controller-closed");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    if (auto hr = usable("get_CoreWebView2"); FAILED(hr)) return hr;
    return view_.copy_to(v);
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* v) override {
    return give(v, background_);
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
    if (auto hr = usable("put_DefaultBackgroundColor"); FAILED(hr)) return hr;
    // The engine draws either opaque or fully transparent.
    if (c.A != 0 && c.A != 255) return E_INVALIDARG;
    background_ = c;
    // The new colour has to be in the slot before the window is invalidated, as view_proc reads it
    // when the erase arrives. Alpha is not painted: it is kept in background_ for the getter and
    // the log, and a value such as 128 has been refused above.
    SetWindowLongPtrW(window_, GWLP_USERDATA, static_cast<LONG_PTR>(RGB(c.R, c.G, c.B)));
    InvalidateRect(window_, nullptr, TRUE);
    log("background " + std::to_string(c.R) + " " + std::to_string(c.G) + " " + std::to_string(c.B) + " " +
        std::to_string(c.A));
    return S_OK;
  }

 private:
  HRESULT usable(const char* what) {
    if (!ui_->is_current()) {
      problem(std::string("ICoreWebView2Controller::") + what + " called off the UI thread");
      return RPC_E_WRONG_THREAD;
    }
    if (closed_) {
      problem(std::string("ICoreWebView2Controller::") + what + " called after Close");
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    return S_OK;
  }
  // The flag comes first because destroying a window sends messages that can lead back into the
  // host, which must then find the controller closed. The view is closed but not released, since
  // the host may hold references to it; its methods answer with an error from here on.
  void shut() {
    closed_ = true;
    if (view_) view_->close();
    // Destroying the parent already destroys its children, so the window may be gone by the time
    // the controller closes.
    if (IsWindow(window_)) DestroyWindow(window_);
    move_focus_.clear();
    got_focus_.clear();
    lost_focus_.clear();
    accelerator_.clear();
  }
  // The last reference closes the web view too.
  void drop() override {
    if (!closed_) shut();
    view_.reset();
  }

  std::shared_ptr<Ui> ui_;
  HWND parent_;
  HWND window_ = nullptr;
  Ref<CoreView> view_;
  bool closed_ = false;
  BOOL visible_ = TRUE;
  RECT bounds_{};
  double zoom_ = 1.0;
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
  Handlers<ICoreWebView2MoveFocusRequestedEventHandler> move_focus_;
  Handlers<ICoreWebView2FocusChangedEventHandler> got_focus_;
  Handlers<ICoreWebView2FocusChangedEventHandler> lost_focus_;
  Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_;
};

// ---- the environment ----

class Environment final
    : public Com<gen::NotImpl_ICoreWebView2Environment14, gen::in_chain_ICoreWebView2Environment14> {
 public:
  Environment(std::shared_ptr<Ui> ui, std::wstring folder)
      : Com("ICoreWebView2Environment"), ui_(std::move(ui)), folder_(std::move(folder)) {}

  // Misuse is answered directly by the return value, while the result of the creation itself comes
  // through the handler in a later turn. The host must therefore handle failure in both places.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    if (!ui_->is_current()) {
      problem("ICoreWebView2Environment::CreateCoreWebView2Controller called off the UI thread");
      return RPC_E_WRONG_THREAD;
    }
    if (!h) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    bool abort;
    {
      auto& s = state();
      std::lock_guard lock(s.mu);
      // The fault is read under the lock at the time of the call and carried along as a plain
      // bool, so the posted turn needs no lock.
      abort = s.fault == "controller-abort";
    }
    auto self = Ref<ICoreWebView2Environment>::share(this);
    ui_->post([self, ui = ui_, folder = folder_, parent, abort,
               h = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(h)] {
      // The parent was a window when the call was made but can be destroyed before this turn runs,
      // so it is tested again. Both cases reach the host as E_ABORT with a null controller.
      if (abort || !IsWindow(parent)) {
        log("controller-failed");
        h->Invoke(E_ABORT, nullptr);
        return;
      }
      auto view = Ref<CoreView>::adopt(new CoreView(ui, self, folder));
      auto controller = Ref<Controller>::adopt(new Controller(ui, parent, view));
      log("controller-created");
      // The handler has to take a reference of its own to keep the controller. The one held here
      // ends with the lambda, and if it is the last, drop closes the view and destroys its window
      // straight away.
      h->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  // The new object's first reference passes to the caller, who has to release it. A null reason or
  // header block is taken as empty text. Responses made here are the kind that CoreView::fetch can
  // read.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    *out = new Response(content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override { return out_string(kVersion, v); }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler* h, EventRegistrationToken* t) override {
    return new_version_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken t) override {
    return new_version_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return process_exited_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken t) override {
    return process_exited_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE get_UserDataFolder(LPWSTR* v) override { return out_string(folder_, v); }

 private:
  void drop() override {
    new_version_.clear();
    process_exited_.clear();
  }
  std::shared_ptr<Ui> ui_;
  std::wstring folder_;
  Handlers<ICoreWebView2NewBrowserVersionAvailableEventHandler> new_version_;
  Handlers<ICoreWebView2BrowserProcessExitedEventHandler> process_exited_;
};

// Shared by both entry points, so the version query and the creation of an environment agree on
// whether there is a runtime.
bool runtime_missing() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.fault == "runtime-missing";
}

}  // namespace

void read_environment_settings() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto get = [](const wchar_t* name) {
      const wchar_t* v = _wgetenv(name);
      return v ? narrow(v) : std::string();
    };
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.log_file = get(L"VT_STANDIN_LOG");
    s.page_cookies = get(L"VT_STANDIN_PAGE_COOKIES");
    s.fault = get(L"VT_STANDIN_FAULT");
    if (auto host = get(L"VT_STANDIN_UNREACHABLE"); !host.empty())
      s.unreachable[widen(host)] = COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED;
  });
}

}  // namespace standin

using namespace standin;

// Works in two stages. Bad arguments, a missing runtime, the wrong kind of apartment and a folder
// that cannot be made are returned directly, and the handler is then not called. Once past these,
// the function returns S_OK and the handler is called in a later turn. The browser folder and the
// options are not used.
extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  read_environment_settings();
  if (!handler) return E_POINTER;
  if (runtime_missing()) {
    log("environment-failed runtime missing");
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  // The engine's objects live in a single-threaded apartment.
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  if (FAILED(CoGetApartmentType(&type, &qualifier))) {
    problem("environment created on a thread without COM");
    return CO_E_NOTINITIALIZED;
  }
  // The main single-threaded apartment is reported as a type of its own, so both have to be
  // accepted. A multithreaded caller gets RPC_E_CHANGED_MODE.
  if (type != APTTYPE_STA && type != APTTYPE_MAINSTA) {
    problem("environment created outside a single-threaded apartment");
    return RPC_E_CHANGED_MODE;
  }
  std::wstring folder;
  // A null and an empty folder are treated alike. The default sits beside the program and carries
  // its full name: C:\app\shell.exe gives C:\app\shell.exe.WebView2.
  if (user_data_folder && *user_data_folder) {
    folder = user_data_folder;
  } else {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    folder = std::wstring(exe) + L".WebView2";
  }
  bool abort;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    abort = s.fault == "environment-abort";
  }
  // The engine keeps its profile under the folder, which it makes.
  std::wstring profile = folder + L"\\EBWebView";
  // Makes any missing parent folders too. A folder left from an earlier run is the normal case and
  // no error. Other failures go back as an HRESULT: access denied, 5, becomes 0x80070005.
  int made = SHCreateDirectoryExW(nullptr, profile.c_str(), nullptr);
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) {
    log("environment-failed folder " + narrow(folder.c_str()));
    return HRESULT_FROM_WIN32(static_cast<DWORD>(made));
  }
  log("environment " + narrow(folder.c_str()));
  // Binds the environment to the calling thread. Controllers, views and profiles made from it
  // receive this same object, and their thread checks measure against it.
  auto ui = Ui::for_this_thread();
  ui->post([ui, folder, abort,
            h = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler)] {
    if (abort) {
      log("environment-failed abort");
      h->Invoke(E_ABORT, nullptr);
      return;
    }
    auto env = Ref<Environment>::adopt(new Environment(ui, folder));
    // As with the controller, the host has to take its own reference during this call if it wants
    // to keep the environment.
    h->Invoke(S_OK, env.get());
  });
  return S_OK;
}

// The output is set to null before the runtime check, so a caller never reads a stale pointer
// after a failure. A missing runtime gives 0x80070002, the same result that creating an
// environment returns for it.
extern "C" HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  read_environment_settings();
  if (!version) return E_POINTER;
  *version = nullptr;
  if (runtime_missing()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return out_string(kVersion, version);
}
