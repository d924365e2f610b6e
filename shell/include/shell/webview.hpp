#pragma once

// Web views and their cookies.
//
// Threads: navigate, eval, url and set_background_color may be called from any
// thread (off the UI thread the request is handed to it). The operations marked
// worker-only block until the UI thread has answered; calling them on the UI
// thread would wait for itself, so the headless backend fails such a call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/clock.hpp"
#include "shell/result.hpp"
#include "shell/url.hpp"

namespace shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class SameSite { strict, lax, none };

// A cookie as the web engine reports it.
struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<TimePoint> expires;  // none: a session cookie
  std::optional<bool> secure;
  std::optional<bool> http_only;
  std::optional<SameSite> same_site;
};

// The engine's cookie manager, reached step by step from the native web view.
// UI thread only. Each step can fail on its own.
class NativeCookie {
 public:
  virtual ~NativeCookie() = default;
  virtual Result<void> set_expires(double unix_seconds) = 0;
  virtual Result<void> set_http_only(bool value) = 0;
  virtual Result<void> set_secure(bool value) = 0;
  virtual Result<void> set_same_site(SameSite value) = 0;
};

class NativeCookieManager {
 public:
  virtual ~NativeCookieManager() = default;
  virtual Result<std::unique_ptr<NativeCookie>> create_cookie(const std::string& name,
                                                              const std::string& value,
                                                              const std::string& domain,
                                                              const std::string& path) = 0;
  virtual Result<void> add_or_update_cookie(NativeCookie& cookie) = 0;
  // The same with the engine's answer, which an engine that stores cookies
  // asynchronously gives only later (on the UI thread): whether it kept the
  // cookie. Engines that answer at once need not override it.
  virtual void add_or_update_cookie_answered(NativeCookie& cookie, std::function<void(Result<void>)> answer) {
    answer(add_or_update_cookie(cookie));
  }
};

class NativeWebView {
 public:
  virtual ~NativeWebView() = default;
  // The engine object behind the view.
  virtual Result<void> core() = 0;
  // The engine interface that carries the cookie manager.
  virtual Result<void> cookie_interface() = 0;
  virtual Result<NativeCookieManager*> cookie_manager() = 0;
};

enum class PageLoadPhase { started, finished };

struct PageLoadEvent {
  std::string url;
  PageLoadPhase phase = PageLoadPhase::started;
};

struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind = Kind::requested;
  std::string url;
  // requested: the destination the engine proposes; the hook may replace it.
  std::filesystem::path destination;
  // finished: where the file ended up, if anywhere, and whether it worked.
  std::optional<std::filesystem::path> path;
  bool success = false;
  // One download's requested and finished events carry the same id, and no
  // other download's; backends count from 1.
  std::uint64_t id = 0;
};

class WebView {
 public:
  virtual ~WebView() = default;

  // The label of the window the view lives in.
  virtual std::string label() const = 0;

  virtual Result<void> navigate(const Url& url) = 0;
  // Runs a script in the top frame; its result is not reported.
  virtual Result<void> eval(const std::string& script) = 0;
  virtual Result<std::string> url() = 0;
  virtual Result<void> set_background_color(Rgba color) = 0;

  // Worker-only: every cookie of the view's store.
  virtual Result<std::vector<Cookie>> cookies() = 0;
  // Any thread: a count that moves whenever the view's cookies may have
  // changed, so that a caller can skip a listing that would find nothing
  // new; none when the backend cannot tell (then every listing counts).
  virtual std::optional<std::uint64_t> cookie_changes() { return std::nullopt; }
  // Worker-only: deletes the cookie with this name, domain and path.
  virtual Result<void> delete_cookie(const Cookie& cookie) = 0;
  // Worker-only: cookies, cache and storage of the view's data folder.
  virtual Result<void> clear_all_browsing_data() = 0;

  // Hands `job` to the UI thread with the engine's native view and returns
  // once it is queued (not when it has run).
  virtual Result<void> with_native(std::function<void(NativeWebView&)> job) = 0;
};

}  // namespace shell
