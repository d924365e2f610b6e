#pragma once

// The stand-in engine's objects, one file each: the web view, which the
// test's hooks drive, and how each object makes the ones it holds.

#include <map>

#include "cookies.hpp"
#include "events.hpp"

namespace standin {

inline constexpr const wchar_t* kVersion = L"131.0.2903.40";

void read_environment_settings();

class CoreView;

// settings.cpp, profile.cpp, controller.cpp
Ref<ICoreWebView2Settings> make_settings();
// A setting's value now; that a page has been loaded with them, from when
// changing one that takes effect only at a navigation is reported.
bool setting_now(ICoreWebView2Settings* settings, const char* name);
void settings_loaded(ICoreWebView2Settings* settings);
Ref<ICoreWebView2Profile> make_profile(std::shared_ptr<Ui> ui, std::wstring folder,
                                       Ref<CookieManager> cookies);
Ref<ICoreWebView2Controller> make_controller(std::shared_ptr<Ui> ui, HWND parent, Ref<CoreView> view);

class CoreView final : public Com<gen::NotImpl_ICoreWebView2_27, gen::in_chain_ICoreWebView2_27> {
 public:
  CoreView(std::shared_ptr<Ui> ui, Ref<ICoreWebView2Environment> env, std::wstring folder);

  // A view that is still open, or null; UI thread.
  static CoreView* find(const CoreView* view);
  void close();

  // What the page does (UI thread).
  void start_navigation(std::wstring uri, BOOL user, COREWEBVIEW2_NAVIGATION_KIND kind);
  void frame_navigation(const std::wstring& uri);
  void popup(const std::wstring& uri, BOOL user, bool from_frame = false);
  void download(const std::wstring& uri, const std::string& name, const std::string& body, int how);
  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  // The page stops answering (its scripts' completions wait) or answers again.
  void set_hung(bool hung);
  void page_cookie(const std::wstring& uri, const std::string& name, const std::string& value);
  const std::wstring& source() const { return source_; }
  // Whether the page's drag regions (standin_page_drag_regions) cover `at`, a
  // point of the view; only with non-client region support, as set for the
  // page's navigation. UI thread.
  bool drags_at(POINT at);
  // The controller's: a key pressed in the page (UI thread).
  std::function<void(UINT key, bool alt)> on_key;

#define VIEW_EVENT(Name, Handler, member) STANDIN_EVENT_CHECKED(Name, Handler, member, usable("add_" #Name))
  VIEW_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting_)
  VIEW_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading_)
  VIEW_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler, source_changed_)
  VIEW_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler, history_changed_)
  VIEW_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_completed_)
  VIEW_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler, frame_navigation_starting_)
  VIEW_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
             frame_navigation_completed_)
  VIEW_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed_)
  VIEW_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_)
  VIEW_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler, title_changed_)
  VIEW_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, resource_requested_)
  VIEW_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler, dom_content_loaded_)
  VIEW_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, download_starting_)
  VIEW_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler, close_requested_)
  VIEW_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permission_requested_)
  VIEW_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message_)
#undef VIEW_EVENT

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR js, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js, ICoreWebView2ExecuteScriptCompletedHandler* h) override;
  // The const on these by-value parameters is not part of the function's type, so the override
  // still matches the interface.
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) override;
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) override;
  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(
      LPCWSTR host, LPCWSTR folder, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) override;
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR host) override;
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager** out) override;
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** out) override;
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** out) override;
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override;
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* out) override;

 private:
  HRESULT usable(const char* what);
  void fetch(UINT64 id, const std::wstring& uri);
  // The view's address becomes `uri`, as SourceChanged tells.
  void show(const std::wstring& uri);
  void commit(UINT64 id, const std::wstring& uri, int status);
  void fail(UINT64 id, const std::wstring& uri, COREWEBVIEW2_WEB_ERROR_STATUS error);
  void complete(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status, int http);
  void set_page_cookies(const std::wstring& uri);
  void drop() override;

  std::shared_ptr<Ui> ui_;
  Ref<ICoreWebView2Environment> env_;
  std::wstring folder_;
  Ref<ICoreWebView2Settings> settings_;
  Ref<CookieManager> cookies_;
  Ref<ICoreWebView2Profile> profile_;
  bool closed_ = false;
  bool hung_ = false;
  bool non_client_regions_ = false;  // as the settings were when the page was loaded
  std::vector<std::function<void()>> held_answers_;
  std::wstring source_ = L"about:blank";
  UINT64 next_navigation_ = 0;
  UINT64 current_navigation_ = 0;
  int next_script_ = 0;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
  std::map<std::wstring, std::wstring> virtual_hosts_;

  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  Handlers<ICoreWebView2ContentLoadingEventHandler> content_loading_;
  Handlers<ICoreWebView2SourceChangedEventHandler> source_changed_;
  Handlers<ICoreWebView2HistoryChangedEventHandler> history_changed_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  // The same handler interface as navigation_starting_, but a list of its own, so handlers
  // registered for one event are not called for the other.
  Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> frame_navigation_completed_;
  Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  Handlers<ICoreWebView2DocumentTitleChangedEventHandler> title_changed_;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
  Handlers<ICoreWebView2DOMContentLoadedEventHandler> dom_content_loaded_;
  Handlers<ICoreWebView2DownloadStartingEventHandler> download_starting_;
  Handlers<ICoreWebView2WindowCloseRequestedEventHandler> close_requested_;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_requested_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> web_message_;
};

}  // namespace standin
