#include "ostrum/session/restore.hpp"

#include <algorithm>

#include "ostrum/session/capture.hpp"
#include "shell/channel.hpp"
#include "shell/log.hpp"

namespace ostrum {

namespace {

std::string_view strip_dots(std::string_view domain) {
  while (domain.starts_with('.')) domain.remove_prefix(1);
  return domain;
}

shell::SameSite same_site_kind(const std::string& text) {
  if (text == "none" || text == "no_restriction") return shell::SameSite::none;
  if (text == "strict") return shell::SameSite::strict;
  return shell::SameSite::lax;
}

std::string failure_text(const char* step, const std::string& name, const std::string& error) {
  return std::string(step) + " " + name + ": " + error;
}

// On the UI thread: every record through the engine's cookie manager.
shell::Result<std::size_t> apply_on_ui(const shell::App& app, shell::NativeWebView& native,
                                       const std::vector<StoredCookie>& cookies) {
  if (auto r = native.core(); !r) return shell::with_prefix("CoreWebView2:", r.error_value());
  if (auto r = native.cookie_interface(); !r) return shell::with_prefix("ICoreWebView2_2:", r.error_value());
  auto manager = native.cookie_manager();
  if (!manager) return shell::with_prefix("CookieManager:", manager.error_value());

  std::size_t applied = 0;
  std::vector<std::string> failures;
  for (const auto& c : cookies) {
    if (c.name.empty() || c.domain.empty()) continue;
    auto cookie = (*manager)->create_cookie(c.name, c.value, c.domain, c.path);
    if (!cookie || !*cookie) {
      failures.push_back(failure_text("CreateCookie", c.name, cookie ? "no cookie object" : cookie.error()));
      continue;
    }
    auto& native_cookie = **cookie;
    if (auto r = native_cookie.set_expires(static_cast<double>(c.expiration_date)); !r) {
      failures.push_back(failure_text("SetExpires", c.name, r.error()));
      continue;
    }
    if (auto r = native_cookie.set_http_only(c.http_only); !r) {
      failures.push_back(failure_text("SetIsHttpOnly", c.name, r.error()));
      continue;
    }
    if (auto r = native_cookie.set_secure(c.secure); !r) {
      failures.push_back(failure_text("SetIsSecure", c.name, r.error()));
      continue;
    }
    if (auto r = native_cookie.set_same_site(same_site_kind(c.same_site)); !r) {
      failures.push_back(failure_text("SetSameSite", c.name, r.error()));
      continue;
    }
    if (auto r = (*manager)->add_or_update_cookie(native_cookie); !r) {
      failures.push_back(failure_text("AddOrUpdateCookie", c.name, r.error()));
      continue;
    }
    ++applied;
  }
  if (applied > 0) {
    if (!failures.empty()) {
      shell::log_line(app, "[cookies] webview2 applied " + std::to_string(applied) + ", " +
                               std::to_string(failures.size()) + " failed (e.g. " + failures.front() + ")");
    }
    return applied;
  }
  if (failures.empty()) return shell::Error{"no cookies to apply"};
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  return shell::Error{joined};
}

}  // namespace

shell::Result<std::size_t> apply_cookies_to_webview(const shell::App& app,
                                                    const std::shared_ptr<shell::Window>& window,
                                                    std::vector<StoredCookie> cookies) {
  auto [tx, rx] = shell::one_shot<shell::Result<std::size_t>>(app.clock());
  auto sender = std::make_shared<shell::OneShotSender<shell::Result<std::size_t>>>(std::move(tx));
  auto posted = window->webview()->with_native(
      [app, sender, cookies = std::move(cookies)](shell::NativeWebView& native) {
        sender->send(apply_on_ui(app, native, cookies));
      });
  if (!posted) return shell::with_prefix("with_webview:", posted.error_value());
  // The job alone keeps the sender now: a job that never runs closes the channel.
  sender.reset();
  auto answer = rx.recv_for(kApplyWait);
  if (!answer) return shell::with_prefix("cookie set wait:", answer.error_value());
  return std::move(answer).value();
}

namespace {

// One attempt; the caller makes sure no sign-out runs meanwhile.
shell::Result<bool> restore_session_now(const shell::App& app, const std::shared_ptr<shell::Window>& window) {
  auto path = cookies_file_path(app);
  if (!path) return path.error_value();
  auto stored = load_stored_cookies(*path);
  if (!stored) return false;

  // A clock before the epoch counts as the epoch.
  const std::int64_t now = std::max<std::int64_t>(shell::unix_seconds(app.clock()->now()), 0);
  bool any_auth = false;
  for (auto& c : *stored) {
    c.domain = normalize_cookie_domain(c.domain);
    if (c.path.empty()) c.path = "/";
    if (c.url.empty()) c.url = "https://" + std::string(strip_dots(c.domain)) + c.path;
    if (now >= c.expiration_date) c.expiration_date = now + kSessionCookieLifetime;
    any_auth = any_auth || is_auth_cookie_name(c.name);
  }

  auto session = session_state(app);
  session->persistence_suspended.store(true);
  auto result = [&]() -> shell::Result<bool> {
    auto applied = apply_cookies_to_webview(app, window, *stored);
    if (!applied) return applied.error_value();
    session->last_written_fingerprint.seed(cookie_fingerprint(*stored));
    const std::string applied_line = "[cookies] applied " + std::to_string(*applied) + " cookies from disk";
    if (!any_auth) {
      shell::log_line(app, applied_line);
      return true;
    }
    auto signed_in = has_auth_cookies(app, *window->webview());
    if (!signed_in) return shell::with_prefix("auth check after restore:", signed_in.error_value());
    if (!*signed_in) return shell::Error{"auth cookies missing in webview after restore"};
    shell::log_line(app, applied_line);
    return true;
  }();
  session->persistence_suspended.store(false);
  return result;
}

}  // namespace

shell::Result<bool> restore_session(const shell::App& app, const std::shared_ptr<shell::Window>& window) {
  shell::Result<bool> result = false;
  exclusive_cookie_change(app, [&] { result = restore_session_now(app, window); });
  return result;
}

shell::Result<void> start_restore_worker(const shell::App& app, std::shared_ptr<shell::Window> window,
                                         shell::Url app_url) {
  return app.spawn("", [app, window, app_url] {
    for (auto delay : kRestoreDelays) {
      app.clock()->sleep_for(delay);
      auto outcome = restore_session(app, window);
      if (!outcome) {
        shell::log_error(app, "[cookies] restore retry:", outcome.error());
        continue;
      }
      if (*outcome) {
        shell::log_line(app, "[cookies] restored persisted Veltro cookies");
        app.clock()->sleep_for(kPauseAfterRestore);
      } else {
        shell::log_line(app, "[cookies] no persisted cookies");
      }
      break;
    }
    if (auto r = window->webview()->navigate(app_url); !r) {
      shell::log_error(app, "[cookies] navigate after restore:", r.error());
    }
    start_poll_worker(app, window);
  });
}

}  // namespace ostrum
