// The stand-in's settings object: the engine's defaults, and each change
// written to the log.

#include <map>
#include <set>

#include "engine.hpp"

namespace standin {

namespace {

class Settings final : public Com<gen::NotImpl_ICoreWebView2Settings9, gen::in_chain_ICoreWebView2Settings9> {
 public:
  Settings() : Com("ICoreWebView2Settings") {}
  // An engine older than 1.0.2420 has no non-client region support.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (armed("no-settings9") && IsEqualIID(riid, IID_ICoreWebView2Settings9)) {
      if (out) *out = nullptr;
      return E_NOINTERFACE;
    }
    return Com::QueryInterface(riid, out);
  }
  HRESULT bool_get(const char* name, BOOL* out) override {
    if (!out) return E_POINTER;
    auto it = values_.find(name);
    // The engine's defaults: on, but for these.
    bool off = std::string(name) == "IsPasswordAutosaveEnabled" ||
               std::string(name) == "IsNonClientRegionSupportEnabled";
    *out = it != values_.end() ? it->second : (off ? FALSE : TRUE);
    return S_OK;
  }
  HRESULT bool_put(const char* name, BOOL value) override {
    static const std::set<std::string> at_navigation{"IsScriptEnabled", "IsWebMessageEnabled",
                                                     "AreDefaultScriptDialogsEnabled",
                                                     "IsNonClientRegionSupportEnabled"};
    if (loaded && at_navigation.contains(name))
      problem(std::string("ICoreWebView2Settings::put_") + name +
              " after a page was loaded: it takes effect only at the next navigation");
    values_[name] = value ? TRUE : FALSE;
    log(std::string("setting ") + name + " " + (value ? "1" : "0"));
    return S_OK;
  }
  bool loaded = false;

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

}  // namespace

Ref<ICoreWebView2Settings> make_settings() {
  return Ref<ICoreWebView2Settings>::adopt(new Settings());
}

bool setting_now(ICoreWebView2Settings* settings, const char* name) {
  BOOL value = FALSE;
  if (auto* s = dynamic_cast<Settings*>(settings)) s->bool_get(name, &value);
  return value != FALSE;
}

void settings_loaded(ICoreWebView2Settings* settings) {
  if (auto* s = dynamic_cast<Settings*>(settings)) s->loaded = true;
}

}  // namespace standin
