// The profile's cookie manager: an in-memory store per user data folder with
// the matching rules of the web (host-only and domain cookies, path prefixes,
// secure cookies for https only, expiry). Like the engine, it stores and
// answers asynchronously: a change takes effect in a later turn of the UI
// thread's loop, and a cookie the engine refuses is dropped without an error.

#include "cookies.hpp"

#include <ctime>

namespace standin {

namespace {

double now_seconds() {
  return static_cast<double>(std::time(nullptr));
}

// A negative expiry marks a session cookie, which does not expire here. An expiry equal to the
// current second already counts as past, and so does 0.
bool expired(const CookieData& c) {
  return c.expires >= 0 && c.expires <= now_seconds();
}

std::wstring lower(std::wstring s) {
  for (auto& ch : s) ch = static_cast<wchar_t>(towlower(ch));
  return s;
}

// The identity of a cookie in the store: the domain is compared without case, the name and path
// exactly. The leading dot counts, so ".example.com" and "example.com" are two different cookies.
bool same_key(const CookieData& a, const CookieData& b) {
  return a.name == b.name && lower(a.domain) == lower(b.domain) && a.path == b.path;
}

struct Target {
  std::wstring scheme, host, path;
};

Target split(const std::wstring& uri) {
  Target t;
  auto colon = uri.find(L"://");
  if (colon == std::wstring::npos) return t;
  t.scheme = lower(uri.substr(0, colon));
  auto rest = uri.substr(colon + 3);
  auto slash = rest.find_first_of(L"/?#");
  t.host = lower(rest.substr(0, slash));
  // The user part has to go before the port is looked for: in "me:pw@host" the last colon belongs
  // to the password, and cutting there would leave "me" as the host.
  if (auto at = t.host.rfind(L'@'); at != std::wstring::npos) t.host = t.host.substr(at + 1);
  if (auto port = t.host.rfind(L':'); port != std::wstring::npos) t.host = t.host.substr(0, port);
  t.path = slash == std::wstring::npos || rest[slash] != L'/' ? L"/" : rest.substr(slash);
  if (auto q = t.path.find_first_of(L"?#"); q != std::wstring::npos) t.path = t.path.substr(0, q);
  return t;
}

bool matches(const CookieData& c, const Target& t) {
  auto domain = lower(c.domain);
  if (!domain.empty() && domain[0] == L'.') {
    auto bare = domain.substr(1);
    // The comparison includes the dot, so for ".example.com" the host "a.example.com" matches and
    // "badexample.com" does not. The bare host "example.com" is covered by the equality test
    // below.
    bool sub = t.host.size() > domain.size() &&
               t.host.compare(t.host.size() - domain.size(), domain.size(), domain) == 0;
    if (t.host != bare && !sub) return false;
  } else if (t.host != domain) {
    return false;
  }
  if (t.path.compare(0, c.path.size(), c.path) != 0) return false;
  // A prefix has to end at a path boundary: "/a" matches "/a" and "/a/b" but not "/ab". A cookie
  // path that ends in a slash already supplies the boundary.
  if (t.path.size() > c.path.size() && c.path.back() != L'/' && t.path[c.path.size()] != L'/') return false;
  return !c.secure || t.scheme == L"https";
}

}  // namespace

// Reads through the interface's getters alone, so it does not depend on the object being a
// CookieObj. The result is a detached copy.
CookieData read_cookie(ICoreWebView2Cookie* cookie) {
  CookieData d;
  auto text = [](HRESULT hr, LPWSTR s) {
    std::wstring out = SUCCEEDED(hr) && s ? s : L"";
    // The getter's string belongs to the caller, and freeing null does nothing. That is why s is
    // set back to null before each getter: a call that failed without writing it would otherwise
    // have the previous string freed twice.
    CoTaskMemFree(s);
    return out;
  };
  LPWSTR s = nullptr;
  HRESULT hr = cookie->get_Name(&s);
  d.name = text(hr, s);
  s = nullptr;
  hr = cookie->get_Value(&s);
  d.value = text(hr, s);
  s = nullptr;
  hr = cookie->get_Domain(&s);
  d.domain = text(hr, s);
  s = nullptr;
  hr = cookie->get_Path(&s);
  d.path = text(hr, s);
  cookie->get_Expires(&d.expires);
  cookie->get_IsHttpOnly(&d.http_only);
  cookie->get_IsSecure(&d.secure);
  cookie->get_SameSite(&d.same_site);
  return d;
}

std::vector<CookieData> cookies_for(const std::wstring& folder, const std::wstring& uri) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto& store = s.cookies[folder];
  // Expired cookies are removed on reading, so they also disappear from the answer for an empty
  // URI.
  std::erase_if(store, expired);
  if (uri.empty()) return store;
  auto target = split(uri);
  std::vector<CookieData> out;
  for (const auto& c : store) {
    if (matches(c, target)) out.push_back(c);
  }
  return out;
}

// Adds a cookie, or replaces the one with the same name, domain and path in its old position. A
// cookie that has already expired works as a deletion of its stored namesake, which is how a page
// removes a cookie.
void store_cookie(const std::wstring& folder, const CookieData& c) {
  std::string what = narrow(c.name.c_str()) + " " + narrow(c.domain.c_str()) + " " + narrow(c.path.c_str());
  if (c.same_site == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE && !c.secure) {
    log("cookie-rejected " + what + ": SameSite=None without Secure");
    return;
  }
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto& store = s.cookies[folder];
    auto it = std::find_if(store.begin(), store.end(), [&](const CookieData& o) { return same_key(o, c); });
    if (expired(c)) {
      if (it != store.end()) store.erase(it);
    } else if (it != store.end()) {
      *it = c;
    } else {
      store.push_back(c);
    }
  }
  log((expired(c) ? "cookie-expired " : "cookie-add ") + what);
}

// The predicate runs with the state lock held, so it must not call anything that takes that lock.
// The line is logged even when nothing matched.
void erase_cookies(const std::wstring& folder, const std::function<bool(const CookieData&)>& which,
                   const std::string& line) {
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    std::erase_if(s.cookies[folder], which);
  }
  log(line);
}

class CookieObj final : public Com<gen::NotImpl_ICoreWebView2Cookie, gen::in_chain_ICoreWebView2Cookie> {
 public:
  explicit CookieObj(CookieData d) : Com("ICoreWebView2Cookie"), d_(std::move(d)) {}
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* v) override { return out_string(d_.name, v); }
  HRESULT STDMETHODCALLTYPE get_Value(LPWSTR* v) override { return text(d_.value, v); }
  HRESULT STDMETHODCALLTYPE put_Value(LPCWSTR v) override {
    d_.value = v ? v : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Domain(LPWSTR* v) override { return text(d_.domain, v); }
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* v) override { return text(d_.path, v); }
  HRESULT STDMETHODCALLTYPE get_Expires(double* v) override { return give(v, d_.expires); }
  HRESULT STDMETHODCALLTYPE put_Expires(double v) override {
    // Anything below zero makes a session cookie again.
    d_.expires = v < 0 ? -1 : v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsHttpOnly(BOOL* v) override { return give(v, d_.http_only); }
  HRESULT STDMETHODCALLTYPE put_IsHttpOnly(BOOL v) override {
    d_.http_only = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND* v) override {
    return give(v, d_.same_site);
  }
  HRESULT STDMETHODCALLTYPE put_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND v) override {
    if (v < COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE || v > COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT)
      return E_INVALIDARG;
    d_.same_site = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsSecure(BOOL* v) override { return give(v, d_.secure); }
  HRESULT STDMETHODCALLTYPE put_IsSecure(BOOL v) override {
    d_.secure = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsSession(BOOL* v) override { return give(v, d_.expires < 0 ? TRUE : FALSE); }

 private:
  // A getter that may fail: as an engine may, it then leaves `out` alone.
  static HRESULT text(const std::wstring& value, LPWSTR* out) {
    if (armed("cookie-getters-fail")) return E_FAIL;
    return out_string(value, out);
  }
  template <class T>
  static HRESULT give(T* out, T value) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }
  CookieData d_;
};

// A snapshot of the cookies taken when the query was answered; later changes to the store do not
// reach it.
class CookieList final
    : public Com<gen::NotImpl_ICoreWebView2CookieList, gen::in_chain_ICoreWebView2CookieList> {
 public:
  explicit CookieList(std::vector<CookieData> cookies)
      : Com("ICoreWebView2CookieList"), cookies_(std::move(cookies)) {}
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT32>(cookies_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2Cookie** out) override {
    if (!out) return E_POINTER;
    // The object created below starts with one reference, which passes to the caller. Asking twice
    // for the same index gives two independent objects.
    if (index >= cookies_.size()) return E_INVALIDARG;
    *out = new CookieObj(cookies_[index]);
    return S_OK;
  }

 private:
  std::vector<CookieData> cookies_;
};

CookieManager::CookieManager(std::shared_ptr<Ui> ui, std::wstring folder)
    : Com("ICoreWebView2CookieManager"), ui_(std::move(ui)), folder_(std::move(folder)) {}

void CookieManager::drop() {
  never_answered_.clear();
}

// Calls from a wrong thread are recorded as a problem as well as refused, so a test notices them
// even if the host ignores the result.
HRESULT CookieManager::on_ui(const char* what) {
  if (ui_->is_current()) return S_OK;
  problem(std::string("ICoreWebView2CookieManager::") + what + " called off the UI thread");
  return RPC_E_WRONG_THREAD;
}

HRESULT CookieManager::CreateCookie(LPCWSTR name, LPCWSTR value, LPCWSTR domain, LPCWSTR path,
                                    ICoreWebView2Cookie** out) {
  if (auto hr = on_ui("CreateCookie"); FAILED(hr)) return hr;
  if (!out) return E_POINTER;
  *out = nullptr;
  // A missing name, an empty one or one that starts with white space is refused. An empty domain
  // is accepted here and turned down only by AddOrUpdateCookie.
  if (!name || !*name || iswspace(name[0])) return E_INVALIDARG;
  CookieData d;
  d.name = name;
  d.value = value ? value : L"";
  d.domain = domain ? domain : L"";
  d.path = path && *path ? path : L"/";
  *out = new CookieObj(std::move(d));
  return S_OK;
}

HRESULT CookieManager::CopyCookie(ICoreWebView2Cookie* cookie, ICoreWebView2Cookie** out) {
  if (!cookie || !out) return E_POINTER;
  *out = new CookieObj(read_cookie(cookie));
  return S_OK;
}

HRESULT CookieManager::GetCookies(LPCWSTR uri, ICoreWebView2GetCookiesCompletedHandler* handler) {
  if (auto hr = on_ui("GetCookies"); FAILED(hr)) return hr;
  if (!handler) return E_POINTER;
  std::wstring target = uri ? uri : L"";
  log("get-cookies " + narrow(target.c_str()));
  if (armed("cookies-hang")) {
    log("never-answered get-cookies");
    never_answered_.push_back(Ref<IUnknown>::share(handler));
    return S_OK;
  }
  ui_->post([folder = folder_, target, h = Ref<ICoreWebView2GetCookiesCompletedHandler>::share(handler)] {
    auto list = Ref<CookieList>::adopt(new CookieList(cookies_for(folder, target)));
    InCallback during;
    h->Invoke(S_OK, list.get());
  });
  return S_OK;
}

HRESULT CookieManager::AddOrUpdateCookie(ICoreWebView2Cookie* cookie) {
  if (auto hr = on_ui("AddOrUpdateCookie"); FAILED(hr)) return hr;
  if (!cookie) return E_POINTER;
  // The cookie is read now, so changes the host makes to the object after this call are not
  // stored. S_OK means only that the work was handed on: store_cookie can still reject the cookie
  // in the later turn.
  auto d = read_cookie(cookie);
  if (d.domain.empty()) return E_INVALIDARG;
  ui_->post([folder = folder_, d] { store_cookie(folder, d); });
  return S_OK;
}

HRESULT CookieManager::DeleteCookie(ICoreWebView2Cookie* cookie) {
  if (auto hr = on_ui("DeleteCookie"); FAILED(hr)) return hr;
  if (!cookie) return E_POINTER;
  erase_key(read_cookie(cookie));
  return S_OK;
}

// Deletes the cookies of this name that would be sent to the URI. The rules of matches apply in
// full, so a secure cookie is not deleted through an http URI.
HRESULT CookieManager::DeleteCookies(LPCWSTR name, LPCWSTR uri) {
  if (auto hr = on_ui("DeleteCookies"); FAILED(hr)) return hr;
  if (!name) return E_POINTER;
  std::wstring n = name;
  auto target = split(uri ? uri : L"");
  std::string line = "cookies-delete " + narrow(name) + " " + narrow(uri);
  ui_->post([folder = folder_, n, target, line] {
    erase_cookies(
        folder, [&](const CookieData& c) { return c.name == n && matches(c, target); }, line);
  });
  return S_OK;
}

// Unlike DeleteCookies this compares the stored key and not what a URI would match: the path "/a"
// leaves a cookie at "/a/b" alone, and the domain needs its leading dot if the cookie has one.
HRESULT CookieManager::DeleteCookiesWithDomainAndPath(LPCWSTR name, LPCWSTR domain, LPCWSTR path) {
  if (auto hr = on_ui("DeleteCookiesWithDomainAndPath"); FAILED(hr)) return hr;
  CookieData d;
  d.name = name ? name : L"";
  d.domain = domain ? domain : L"";
  d.path = path ? path : L"";
  erase_key(d);
  return S_OK;
}

void CookieManager::erase_key(const CookieData& d) {
  std::string line = "cookie-delete " + narrow(d.name.c_str()) + " " + narrow(d.domain.c_str()) + " " +
                     narrow(d.path.c_str());
  ui_->post([folder = folder_, d, line] {
    erase_cookies(
        folder, [&](const CookieData& c) { return same_key(c, d); }, line);
  });
}

HRESULT CookieManager::DeleteAllCookies() {
  if (auto hr = on_ui("DeleteAllCookies"); FAILED(hr)) return hr;
  ui_->post([folder = folder_] {
    // Only the cookies of this manager's user data folder go; other folders keep theirs.
    erase_cookies(
        folder, [](const CookieData&) { return true; }, "cookies-delete-all");
  });
  return S_OK;
}

}  // namespace standin
