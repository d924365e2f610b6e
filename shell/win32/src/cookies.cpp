// Cookies: listing, deleting and clearing them through the engine's cookie
// manager, and the native cookie steps that restore a saved session into the
// engine.

#include "webview2_host.hpp"

namespace shell::win32 {

namespace {

constexpr SameSiteNames<COREWEBVIEW2_COOKIE_SAME_SITE_KIND> kSameSite{
    COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE, COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT,
    COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX};

template <class T>
using SenderPtr = std::shared_ptr<OneShotSender<Result<T>>>;

Result<ComPtr<ICoreWebView2CookieManager>> cookie_manager_of(const ComPtr<ICoreWebView2>& web) {
  auto web2 = web.query<ICoreWebView2_2>();
  if (!web2) return Error{"this runtime has no ICoreWebView2_2"};
  ComPtr<ICoreWebView2CookieManager> manager;
  if (auto e = failed(web2->get_CookieManager(manager.put()), "get_CookieManager")) return Error{*e};
  if (!manager) return Error{"no cookie manager"};
  return manager;
}

Cookie from_engine(ICoreWebView2Cookie* c) {
  Cookie out;
  CoTaskText raw;
  c->get_Name(raw.put());
  out.name = raw.utf8();
  c->get_Value(raw.put());
  out.value = raw.utf8();
  if (SUCCEEDED(c->get_Domain(raw.put()))) out.domain = raw.utf8();
  if (SUCCEEDED(c->get_Path(raw.put()))) out.path = raw.utf8();
  BOOL flag = FALSE;
  if (SUCCEEDED(c->get_IsSession(&flag)) && !flag) {
    double expires = 0;
    if (SUCCEEDED(c->get_Expires(&expires))) {
      out.expires = TimePoint(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(expires)));
    }
  }
  if (SUCCEEDED(c->get_IsSecure(&flag))) out.secure = flag != FALSE;
  if (SUCCEEDED(c->get_IsHttpOnly(&flag))) out.http_only = flag != FALSE;
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND kind{};
  if (SUCCEEDED(c->get_SameSite(&kind))) {
    out.same_site = kSameSite.read(kind);
  }
  return out;
}

Result<void> engine_result(HRESULT hr, std::string_view call) {
  if (auto e = failed(hr, call)) return Error{*e};
  return success();
}

}  // namespace

Result<std::vector<Cookie>> Wv2View::cookies() {
  using T = std::vector<Cookie>;
  return worker_call<T>("cookies()", kCookiesLimit, [](Wv2View& v, SenderPtr<T> sender) {
    auto manager = cookie_manager_of(v.web);
    if (!manager) return sender->send(manager.error_value());
    auto done = make_handler<ICoreWebView2GetCookiesCompletedHandler>(
        [sender](HRESULT hr, ICoreWebView2CookieList* list) -> HRESULT {
          if (auto e = failed(hr, "GetCookies")) {
            sender->send(Error{*e});
            return S_OK;
          }
          std::vector<Cookie> out;
          UINT32 count = 0;
          if (list) list->get_Count(&count);
          for (UINT32 i = 0; i < count; ++i) {
            ComPtr<ICoreWebView2Cookie> cookie;
            if (SUCCEEDED(list->GetValueAtIndex(i, cookie.put())) && cookie)
              out.push_back(from_engine(cookie.get()));
          }
          sender->send(std::move(out));
          return S_OK;
        });
    // An empty address: every cookie of the profile.
    if (auto e = failed((*manager)->GetCookies(L"", done.get()), "GetCookies")) sender->send(Error{*e});
  });
}

Result<void> Wv2View::delete_cookie(const Cookie& cookie) {
  auto r = worker_call<bool>("delete_cookie", kCookiesLimit, [cookie](Wv2View& v, SenderPtr<bool> sender) {
    if (!cookie.domain) return sender->send(Error{"a cookie to delete needs its domain"});
    auto manager = cookie_manager_of(v.web);
    if (!manager) return sender->send(manager.error_value());
    const std::wstring path = widen(cookie.path.value_or("/"));
    if (auto e = failed((*manager)->DeleteCookiesWithDomainAndPath(
                            widen(cookie.name).c_str(), widen(*cookie.domain).c_str(), path.c_str()),
                        "DeleteCookiesWithDomainAndPath")) {
      return sender->send(Error{*e});
    }
    sender->send(true);
  });
  if (!r) return r.error_value();
  return success();
}

Result<void> Wv2View::clear_all_browsing_data() {
  auto r = worker_call<bool>("clear_all_browsing_data", kClearLimit, [](Wv2View& v, SenderPtr<bool> sender) {
    auto web13 = v.web.query<ICoreWebView2_13>();
    if (!web13) return sender->send(Error{"this runtime has no ICoreWebView2_13"});
    ComPtr<ICoreWebView2Profile> profile;
    if (auto e = failed(web13->get_Profile(profile.put()), "get_Profile")) return sender->send(Error{*e});
    auto profile2 = profile.query<ICoreWebView2Profile2>();
    if (!profile2) return sender->send(Error{"this runtime has no ICoreWebView2Profile2"});
    auto done = make_handler<ICoreWebView2ClearBrowsingDataCompletedHandler>([sender](HRESULT hr) -> HRESULT {
      if (auto e = failed(hr, "ClearBrowsingDataAll")) {
        sender->send(Error{*e});
      } else {
        sender->send(true);
      }
      return S_OK;
    });
    if (auto e = failed(profile2->ClearBrowsingDataAll(done.get()), "ClearBrowsingDataAll"))
      sender->send(Error{*e});
  });
  if (!r) return r.error_value();
  return success();
}

// ------------------------------------------------------- native cookie steps

namespace {

class EngineCookie final : public NativeCookie {
 public:
  explicit EngineCookie(ComPtr<ICoreWebView2Cookie> c) : c_(std::move(c)) {}
  Result<void> set_expires(double unix_seconds) override {
    return engine_result(c_->put_Expires(unix_seconds), "put_Expires");
  }
  Result<void> set_http_only(bool value) override {
    return engine_result(c_->put_IsHttpOnly(value ? TRUE : FALSE), "put_IsHttpOnly");
  }
  Result<void> set_secure(bool value) override {
    return engine_result(c_->put_IsSecure(value ? TRUE : FALSE), "put_IsSecure");
  }
  Result<void> set_same_site(SameSite value) override {
    return engine_result(c_->put_SameSite(kSameSite.write(value)), "put_SameSite");
  }
  ICoreWebView2Cookie* get() const { return c_.get(); }

 private:
  ComPtr<ICoreWebView2Cookie> c_;
};

class EngineCookieManager final : public NativeCookieManager {
 public:
  explicit EngineCookieManager(ComPtr<ICoreWebView2CookieManager> m) : m_(std::move(m)) {}
  Result<std::unique_ptr<NativeCookie>> create_cookie(const std::string& name, const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override {
    ComPtr<ICoreWebView2Cookie> cookie;
    if (auto e = failed(m_->CreateCookie(widen(name).c_str(), widen(value).c_str(), widen(domain).c_str(),
                                         widen(path).c_str(), cookie.put()),
                        "CreateCookie")) {
      return Error{*e};
    }
    if (!cookie) return Error{"CreateCookie: no cookie"};
    return std::unique_ptr<NativeCookie>(std::make_unique<EngineCookie>(std::move(cookie)));
  }
  Result<void> add_or_update_cookie(NativeCookie& cookie) override {
    return engine_result(m_->AddOrUpdateCookie(static_cast<EngineCookie&>(cookie).get()),
                         "AddOrUpdateCookie");
  }

 private:
  ComPtr<ICoreWebView2CookieManager> m_;
};

}  // namespace

// The engine's objects as the session restore reaches them, step by step.
class Wv2View::EngineView final : public NativeWebView {
 public:
  explicit EngineView(Wv2View& v) : v_(v) {}
  Result<void> core() override {
    if (!v_.web) return Error{v_.unavailable()};
    return success();
  }
  Result<void> cookie_interface() override {
    if (!v_.web) return Error{v_.unavailable()};
    if (!v_.web.query<ICoreWebView2_2>()) return Error{"this runtime has no ICoreWebView2_2"};
    return success();
  }
  Result<NativeCookieManager*> cookie_manager() override {
    if (!v_.web) return Error{v_.unavailable()};
    if (!manager_) {
      auto m = cookie_manager_of(v_.web);
      if (!m) return m.error_value();
      manager_ = std::make_unique<EngineCookieManager>(std::move(*m));
    }
    return static_cast<NativeCookieManager*>(manager_.get());
  }

 private:
  Wv2View& v_;
  std::unique_ptr<EngineCookieManager> manager_;
};

Result<void> Wv2View::with_native(std::function<void(NativeWebView&)> job) {
  auto c = core_.lock();
  if (!c) return app_ended();
  auto self = shared_from_this();
  return c->post([self, job = std::move(job)] {
    self->when_ready([job](Wv2View& v) {
      EngineView native(v);
      job(native);
    });
  });
}

}  // namespace shell::win32
