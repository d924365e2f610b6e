// The stand-in's profile: its folder, its cookie manager, and clearing its
// browsing data on the UI thread.

#include "cookies.hpp"
#include "engine.hpp"

namespace standin {

namespace {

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
  HRESULT STDMETHODCALLTYPE ClearBrowsingData(COREWEBVIEW2_BROWSING_DATA_KINDS kinds,
                                              ICoreWebView2ClearBrowsingDataCompletedHandler* h) override {
    return clear(kinds, "clear-browsing-data " + std::to_string(static_cast<int>(kinds)), h);
  }
  HRESULT STDMETHODCALLTYPE ClearBrowsingDataAll(ICoreWebView2ClearBrowsingDataCompletedHandler* h) override {
    return clear(COREWEBVIEW2_BROWSING_DATA_KINDS_ALL_PROFILE, "clear-browsing-data all", h);
  }

 private:
  HRESULT clear(COREWEBVIEW2_BROWSING_DATA_KINDS kinds, std::string line,
                ICoreWebView2ClearBrowsingDataCompletedHandler* handler) {
    if (!ui_->is_current()) {
      problem("ICoreWebView2Profile2::ClearBrowsingData called off the UI thread");
      return RPC_E_WRONG_THREAD;
    }
    if (!handler) return E_POINTER;
    if (armed("clear-hang")) {
      log("never-answered " + line);
      never_answered_.push_back(Ref<ICoreWebView2ClearBrowsingDataCompletedHandler>::share(handler));
      return S_OK;
    }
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
      InCallback during;
      h->Invoke(S_OK);
    });
    return S_OK;
  }
  void drop() override {
    cookies_.reset();
    never_answered_.clear();
  }
  std::shared_ptr<Ui> ui_;
  std::wstring folder_;
  Ref<CookieManager> cookies_;
  std::vector<Ref<ICoreWebView2ClearBrowsingDataCompletedHandler>> never_answered_;
};

}  // namespace

Ref<ICoreWebView2Profile> make_profile(std::shared_ptr<Ui> ui, std::wstring folder,
                                       Ref<CookieManager> cookies) {
  return Ref<ICoreWebView2Profile>::adopt(new Profile(std::move(ui), std::move(folder), std::move(cookies)));
}

}  // namespace standin
