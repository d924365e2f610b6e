// The stand-in's environment, the settings it reads from the test's
// environment variables, and the two entry points of WebView2Loader.dll the
// program uses.

#include <shlobj.h>

#include "engine.hpp"
#include "resources.hpp"

namespace standin {

namespace {

class Environment final
    : public Com<gen::NotImpl_ICoreWebView2Environment14, gen::in_chain_ICoreWebView2Environment14> {
 public:
  Environment(std::shared_ptr<Ui> ui, std::wstring folder)
      : Com("ICoreWebView2Environment"), ui_(std::move(ui)), folder_(std::move(folder)) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    if (!ui_->is_current()) {
      problem("ICoreWebView2Environment::CreateCoreWebView2Controller called off the UI thread");
      return RPC_E_WRONG_THREAD;
    }
    if (!h) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    const bool abort = armed("controller-abort");
    auto self = Ref<ICoreWebView2Environment>::share(this);
    ui_->post([self, ui = ui_, folder = folder_, parent, abort,
               h = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(h)] {
      if (abort || !IsWindow(parent)) {
        log("controller-failed");
        InCallback during;
        h->Invoke(E_ABORT, nullptr);
        return;
      }
      auto view = Ref<CoreView>::adopt(new CoreView(ui, self, folder));
      auto controller = make_controller(ui, parent, view);
      log("controller-created");
      InCallback during;
      h->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    *out = new Response(content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override { return out_string(kVersion, v); }
  STANDIN_EVENT(NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler, new_version_)
  STANDIN_EVENT(BrowserProcessExited, ICoreWebView2BrowserProcessExitedEventHandler, process_exited_)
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

bool runtime_missing() {
  return armed("runtime-missing");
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
  if (type != APTTYPE_STA && type != APTTYPE_MAINSTA) {
    problem("environment created outside a single-threaded apartment");
    return RPC_E_CHANGED_MODE;
  }
  std::wstring folder;
  if (user_data_folder && *user_data_folder) {
    folder = user_data_folder;
  } else {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    folder = std::wstring(exe) + L".WebView2";
  }
  const bool abort = armed("environment-abort");
  // The engine keeps its profile under the folder, which it makes.
  std::wstring profile = folder + L"\\EBWebView";
  int made = SHCreateDirectoryExW(nullptr, profile.c_str(), nullptr);
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) {
    log("environment-failed folder " + narrow(folder.c_str()));
    return HRESULT_FROM_WIN32(static_cast<DWORD>(made));
  }
  log("environment " + narrow(folder.c_str()));
  auto ui = Ui::for_this_thread();
  ui->post([ui, folder, abort,
            h = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler)] {
    if (abort) {
      log("environment-failed abort");
      InCallback during;
      h->Invoke(E_ABORT, nullptr);
      return;
    }
    auto env = Ref<Environment>::adopt(new Environment(ui, folder));
    InCallback during;
    h->Invoke(S_OK, env.get());
  });
  return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  read_environment_settings();
  if (!version) return E_POINTER;
  *version = nullptr;
  if (runtime_missing()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return out_string(kVersion, version);
}
