#pragma once

#include <functional>

#include "state.hpp"
#include "stubs.hpp"

namespace standin {

CookieData read_cookie(ICoreWebView2Cookie* cookie);
// The cookies the store sends to `uri`; every cookie when it is empty.
std::vector<CookieData> cookies_for(const std::wstring& folder, const std::wstring& uri);
// A refused cookie is only logged, since no result is returned.
void store_cookie(const std::wstring& folder, const CookieData& cookie);
void erase_cookies(const std::wstring& folder, const std::function<bool(const CookieData&)>& which,
                   const std::string& line);

class CookieManager final
    : public Com<gen::NotImpl_ICoreWebView2CookieManager, gen::in_chain_ICoreWebView2CookieManager> {
 public:
  CookieManager(std::shared_ptr<Ui> ui, std::wstring folder);
  HRESULT STDMETHODCALLTYPE CreateCookie(LPCWSTR name, LPCWSTR value, LPCWSTR domain, LPCWSTR path,
                                         ICoreWebView2Cookie** out) override;
  HRESULT STDMETHODCALLTYPE CopyCookie(ICoreWebView2Cookie* cookie, ICoreWebView2Cookie** out) override;
  HRESULT STDMETHODCALLTYPE GetCookies(LPCWSTR uri,
                                       ICoreWebView2GetCookiesCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE AddOrUpdateCookie(ICoreWebView2Cookie* cookie) override;
  HRESULT STDMETHODCALLTYPE DeleteCookie(ICoreWebView2Cookie* cookie) override;
  HRESULT STDMETHODCALLTYPE DeleteCookies(LPCWSTR name, LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE DeleteCookiesWithDomainAndPath(LPCWSTR name, LPCWSTR domain,
                                                           LPCWSTR path) override;
  HRESULT STDMETHODCALLTYPE DeleteAllCookies() override;

 private:
  void drop() override;
  HRESULT on_ui(const char* what);
  // Deletes the cookie of this name, domain and path, in a later turn.
  void erase_key(const CookieData& d);
  std::shared_ptr<Ui> ui_;
  std::wstring folder_;
  // Completion handlers of calls that never complete, held as the engine
  // holds them.
  std::vector<Ref<IUnknown>> never_answered_;
};

}  // namespace standin
