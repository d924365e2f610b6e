#pragma once

// The WebView2 host: one engine view per window, made on the UI thread in
// the engine's asynchronous steps (environment, then controller). Until the
// view is ready, the program's navigation and its jobs for the view wait;
// when it cannot be made, they get the reason.

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "com.hpp"
#include "internal.hpp"
#include "shell/log.hpp"
#include "shell/web_engine.hpp"
#include "webview2_loader.hpp"
#include "webview_host.hpp"

namespace shell::win32 {

// Packaged content is answered from memory for this origin. The name can
// never resolve, so a request that somehow escapes the engine's filter
// reaches no server.
inline constexpr const char* kPackagedOrigin = "https://app.invalid/";

class Wv2Host;

class Wv2View final : public WebView, public std::enable_shared_from_this<Wv2View> {
 public:
  Wv2View(std::weak_ptr<Core> core, HWND window, WindowDesc desc);

  std::string label() const override { return label_; }
  Result<void> navigate(const Url& url) override;
  Result<void> eval(const std::string& script) override;
  Result<std::string> url() override;
  Result<void> set_background_color(Rgba color) override;
  Result<std::vector<Cookie>> cookies() override;
  Result<void> delete_cookie(const Cookie& cookie) override;
  Result<void> clear_all_browsing_data() override;
  Result<void> with_native(std::function<void(NativeWebView&)> job) override;

  // Times a download the engine can resume is resumed before its
  // interruption counts as its end.
  static constexpr int kDownloadResumes = 3;
  // How long a worker waits for the engine's cookie listing, a cookie's
  // deletion and the clearing of all browsing data (which the engine has
  // been seen never to complete). Clearing a large cache takes longer than
  // a listing.
  static constexpr Duration kCookiesLimit = std::chrono::seconds(10);
  static constexpr Duration kClearLimit = std::chrono::seconds(15);
  // How long the page may stay unresponsive (a long script, a busy system)
  // before it is loaded again; the engine repeats its report meanwhile.
  static constexpr Duration kUnresponsiveLimit = std::chrono::seconds(30);

  bool alive() const { return state != State::closed; }
  static const char* gone_text() { return "the web view has been closed"; }

 private:
  // The window's side of the view (Wv2Host), on the UI thread.
  friend class Wv2Host;
  friend Result<std::unique_ptr<WebViewHost>> make_webview2_host(const std::weak_ptr<Core>& core, HWND window,
                                                                 const WindowDesc& desc);
  // The session restore's steps on the engine's objects (cookies.cpp).
  class EngineView;

  // ---------------------------------------------- the engine (UI thread)
  enum class State { creating, ready, failed, closed };
  State state = State::creating;
  std::string failure;  // failed: why
  HWND parent;
  WindowDesc desc;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> web;
  RECT bounds{};
  bool seen = false;  // what the engine was told of the window
  Rgba background{255, 255, 255, 255};
  // Removes each event handler the view added.
  std::vector<std::function<void()>> removals;
  std::vector<std::function<void(Wv2View&)>> waiting;
  std::optional<std::string> pending_navigation;
  int scripts_pending = 0;
  CrashReloads crashes;
  // Since when the page has been reported unresponsive, and the script that
  // finds out whether it answers again.
  std::optional<TimePoint> unresponsive_since;
  std::uint64_t responsive_probes = 0;
  // Top-level navigations the program was told of.
  TopLevelLoads announced;
  std::uint64_t downloads_started = 0;
  struct Download {
    ComPtr<ICoreWebView2DownloadOperation> operation;
    EventRegistrationToken token{};
    std::string url;
    int resumed = 0;
  };
  std::map<std::uint64_t, Download> downloads;
  // The program's page shown where no server answered (the packaged
  // unreachable page with its reason), at the packaged origin.
  struct ErrorPage {
    std::string html;        // what the packaged address answers now
    std::string failed_url;  // what the view still says it shows
    bool loading = false;    // asked for, not yet started
    std::uint64_t navigation = 0;
  } error_page;

  // ------------------------------------------- the host (web_view.cpp)
  Result<void> start();
  void on_environment(HRESULT hr, ICoreWebView2Environment* env);
  void on_controller(HRESULT hr, ICoreWebView2Controller* created);
  void fail(const Error& why);
  void fail(std::string why) { fail(Error{std::move(why)}); }
  void release_engine();
  void became_ready();
  void apply_settings();
  void add_key_events();
  HRESULT on_key_pressed(ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args);
  void add_scripts();
  void resize(const RECT& bounds);
  void set_background(Rgba color);
  void focus();
  void moved();
  void set_seen(bool now);
  void close();
  std::shared_ptr<Core> core() const { return core_.lock(); }
  // Runs `job` once the view is ready, or at once when it never will be.
  void when_ready(std::function<void(Wv2View&)> job);
  // Why the engine view is not there, for jobs that need it.
  std::string unavailable() const;
  void set_url(std::string url);
  void dispatch_page_load(const PageLoadEvent& event);
  // A load the program asked for resets the crash limit.
  void load(const std::string& url);
  // A load the engine makes again (after a crash): the limit stays.
  void go(const std::string& url);

  // Adds `on` as the handler of an event of `source`, removed when the view
  // goes; it runs while the view is there.
  template <class Source, class Handler, class... Args>
  void listen(Source* source, HRESULT (STDMETHODCALLTYPE Source::*add)(Handler*, EventRegistrationToken*),
              HRESULT (STDMETHODCALLTYPE Source::*remove)(EventRegistrationToken),
              HRESULT (Wv2View::*on)(Args...)) {
    auto handler = make_handler<Handler>([weak = weak_from_this(), on](Args... args) -> HRESULT {
      auto self = weak.lock();
      return self ? (self.get()->*on)(args...) : S_OK;
    });
    EventRegistrationToken token{};
    if (FAILED((source->*add)(handler.get(), &token))) return;
    removals.push_back(
        [held = ComPtr<Source>::share(source), remove, token] { (held.get()->*remove)(token); });
  }

  // ----------------------------- packaged content (packaged_content.cpp)
  void serve_packaged();
  HRESULT on_web_resource_requested(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args);

  // ------------------------------------------- navigation (navigation.cpp)
  void add_navigation_events();
  HRESULT on_navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT on_frame_navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT on_navigation_completed(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args);
  HRESULT on_source_changed(ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs*);
  HRESULT on_new_window_requested(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args);
  void probe_bar();

  // ------------------------------------------- error page (error_page.cpp)
  // A top-level load ended unsuccessful.
  void load_failed(const std::string& url, ICoreWebView2NavigationCompletedEventArgs* args);
  // Whether a navigation starting is the program's own page for a failed
  // load: shown, but neither asked about nor told, as the engine's would be.
  bool error_page_starts(const std::string& uri, std::uint64_t navigation);
  std::string error_page_address() const;

  // --------------------------------------------- downloads (downloads.cpp)
  void add_download_events();
  HRESULT on_download_starting(ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args);
  HRESULT on_download_state_changed(std::uint64_t id, ICoreWebView2DownloadOperation* op);
  // Whether an interrupted download goes on: the engine resumes it, or we do.
  bool resumes(std::uint64_t id, ICoreWebView2DownloadOperation* op);
  void download_ended(std::uint64_t id, ICoreWebView2DownloadOperation* op,
                      COREWEBVIEW2_DOWNLOAD_STATE ended);

  // ------------------------------- the engine's processes (engine_process.cpp)
  void add_process_events();
  HRESULT on_process_failed(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args);
  bool unresponsive_too_long(TimePoint now);
  // The engine's browser process ended: the view is made again.
  void remake();

  // Posts `begin` to the UI thread and waits for the answer it sends, at most
  // `limit`: an engine call that never completes fails the wait, not the
  // worker for ever.
  template <class T>
  Result<T> worker_call(const char* what, Duration limit,
                        std::function<void(Wv2View&, std::shared_ptr<OneShotSender<Result<T>>>)> begin);

  std::weak_ptr<Core> core_;
  std::string label_;
  std::mutex mu_;
  std::string url_;
};

template <class T>
Result<T> Wv2View::worker_call(
    const char* what, Duration limit,
    std::function<void(Wv2View&, std::shared_ptr<OneShotSender<Result<T>>>)> begin) {
  return shell::worker_call<T>(
      core_, what,
      [self = shared_from_this(), begin = std::move(begin)](auto sender) {
        self->when_ready([sender, begin](Wv2View& v) {
          if (!v.web) return sender->send(Error{v.unavailable()});
          begin(v, sender);
        });
      },
      limit);
}

// The engine's answer as an error text, or none when it succeeded.
inline std::optional<std::string> failed(HRESULT hr, std::string_view call) {
  if (SUCCEEDED(hr)) return std::nullopt;
  return std::string(call) + ": " + hresult_text(hr);
}

}  // namespace shell::win32
