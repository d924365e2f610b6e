#include "ostrum/session/capture.hpp"

#include <chrono>

#include "ostrum/service_host.hpp"
#include "shell/json.hpp"
#include "shell/log.hpp"
#include "tray/state.hpp"

namespace ostrum {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 5s;

bool quitting(const shell::App& app) {
  auto flag = tray::quitting_flag(app);
  return flag && flag->value.load();
}

std::string_view strip_one_dot(std::string_view domain) {
  if (domain.starts_with('.')) domain.remove_prefix(1);
  return domain;
}

std::string_view strip_dots(std::string_view domain) {
  while (domain.starts_with('.')) domain.remove_prefix(1);
  return domain;
}

std::string same_site_text(const std::optional<shell::SameSite>& same_site) {
  if (!same_site) return "lax";
  switch (*same_site) {
    case shell::SameSite::strict:
      return "strict";
    case shell::SameSite::none:
      return "no_restriction";
    case shell::SameSite::lax:
      break;
  }
  return "lax";
}

}  // namespace

std::vector<StoredCookie> convert_cookies(const std::vector<shell::Cookie>& cookies, shell::TimePoint now) {
  const std::int64_t now_s = shell::unix_seconds(now);
  const std::int64_t session_expiry = now_s < 0 ? kSessionCookieLifetime : now_s + kSessionCookieLifetime;
  std::vector<StoredCookie> out;
  for (const auto& c : cookies) {
    if (!c.domain) continue;
    std::string_view domain = strip_one_dot(*c.domain);
    if (!is_service_domain(domain)) continue;
    StoredCookie s;
    s.domain = normalize_cookie_domain(domain);
    s.path = c.path.value_or("/");
    s.url = "https://" + std::string(strip_dots(s.domain)) + (s.path.empty() ? "/" : s.path);
    s.name = c.name;
    s.value = c.value;
    s.expiration_date = c.expires ? shell::unix_seconds(*c.expires) : session_expiry;
    s.secure = c.secure.value_or(true);
    s.http_only = c.http_only.value_or(false);
    s.same_site = same_site_text(c.same_site);
    out.push_back(std::move(s));
  }
  return out;
}

shell::Result<std::vector<StoredCookie>> capture_webview_cookies(const shell::App& app,
                                                                 shell::WebView& webview) {
  auto cookies = webview.cookies();
  if (!cookies) return shell::with_prefix("cookies():", cookies.error_value());
  auto converted = convert_cookies(*cookies, app.clock()->now());
  leave_out_unwritable(app, converted);
  return converted;
}

void leave_out_unwritable(const shell::App& app, std::vector<StoredCookie>& cookies) {
  std::erase_if(cookies, [&](const StoredCookie& c) {
    if (shell::json::valid_utf8(c.name) && shell::json::valid_utf8(c.value) &&
        shell::json::valid_utf8(c.path)) {
      return false;
    }
    // Named once per run, so that the poll does not repeat it; the value
    // is never logged.
    auto session = session_state(app);
    std::lock_guard lock(session->unwritable_mu);
    if (session->unwritable_named.insert(c.name).second) {
      shell::log_line(app, "[cookies] left out cookie " +
                               shell::printable(shell::json::replace_invalid_utf8(c.name)) +
                               ": not valid UTF-8");
    }
    return true;
  });
}

shell::Result<bool> has_auth_cookies(const shell::App& app, shell::WebView& webview) {
  auto captured = capture_webview_cookies(app, webview);
  if (!captured) return captured.error_value();
  for (const auto& c : *captured) {
    if (is_auth_cookie_name(c.name)) return true;
  }
  return false;
}

shell::Result<void> persist_session(const shell::App& app, shell::WebView& webview) {
  auto session = session_state(app);
  // Read before the listing: a sign-out counted after this point may have
  // emptied the web view after the listing.
  const auto sign_outs = session->sign_outs.load();
  if (session->persistence_suspended.load()) return shell::success();

  // One listing at a time, numbered in the order made: of two overlapping
  // captures the set listed last must win, however their threads run after.
  std::uint64_t listing = 0;
  shell::Result<std::vector<StoredCookie>> fresh = std::vector<StoredCookie>();
  one_at_a_time(app, session->listing, [&] {
    listing = ++session->listings;
    fresh = capture_webview_cookies(app, webview);
  });
  if (!fresh) return fresh.error_value();
  auto path = cookies_file_path(app);
  if (!path) return path.error_value();

  auto has_auth = [](const std::vector<StoredCookie>& list) {
    for (const auto& c : list) {
      if (is_auth_cookie_name(c.name)) return true;
    }
    return false;
  };
  // A signed-in file is never replaced by a signed-out set; only sign-out empties it.
  auto stored = load_stored_cookies(*path);
  if (stored && has_auth(*stored) && !has_auth(*fresh)) return shell::success();

  auto fingerprint = cookie_fingerprint(*fresh);
  auto outcome = session->last_written_fingerprint.replace_if_different(fingerprint, listing);
  if (!outcome) return outcome.error_value();
  if (*outcome != FingerprintLock::Outcome::changed) return shell::success();

  // Decided under the write lock, under which a sign-out is also counted and
  // empties the file. A restore or sign-out running now owns the file. The
  // set is stale once a sign-out was counted since the listing (writing it
  // would undo the sign-out) or once the fingerprint moved on (a later
  // capture chose a newer set).
  return write_stored_cookies_unless(*path, *fresh, [&] {
    if (session->persistence_suspended.load() || session->sign_outs.load() != sign_outs) {
      // Not written after all, so the fingerprint must not say it was: the
      // next capture decides afresh.
      session->last_written_fingerprint.with_lock([&](std::string& text) {
        if (text == fingerprint) text.clear();
      });
      return true;
    }
    return session->last_written_fingerprint.current() != fingerprint;
  });
}

void start_poll_worker(const shell::App& app, std::shared_ptr<shell::Window> main_window) {
  (void)app.spawn("", [app, main_window] {
    auto session = session_state(app);
    // Listing goes through the engine's network process, so a tick lists only
    // when the view says its cookies may have changed since the last listing
    // that was decided on (or cannot say). The count is read before listing:
    // a change during the listing is seen at the next tick.
    // Two plain fields rather than an optional: g++ 12 warns falsely on
    // comparing an optional inside this loop.
    bool decided = false;
    std::uint64_t decided_at = 0;
    std::uint64_t decided_sign_outs = 0;
    for (;;) {
      app.clock()->sleep_for(kPollInterval);
      if (quitting(app)) return;
      if (session->persistence_suspended.load()) continue;
      auto webview = main_window->webview();
      const auto changes = webview->cookie_changes();
      const auto sign_outs = session->sign_outs.load();
      if (changes && decided && decided_at == *changes && decided_sign_outs == sign_outs) continue;
      decided = false;
      if (auto r = persist_session(app, *webview); !r) {
        shell::log_error(app, "[cookies] poll:", r.error());
      } else if (!session->persistence_suspended.load() && session->sign_outs.load() == sign_outs) {
        decided = changes.has_value();
        decided_at = changes.value_or(0);
        decided_sign_outs = sign_outs;
      }
    }
  });
}

void start_save_on_auth(const shell::App& app, std::shared_ptr<shell::WebView> webview) {
  (void)app.spawn("", [app, webview] {
    auto signed_in = has_auth_cookies(app, *webview);
    if (!signed_in) {
      shell::log_error(app, "[cookies] save on auth:", signed_in.error());
      return;
    }
    if (!*signed_in) return;
    if (auto r = persist_session(app, *webview); !r)
      shell::log_error(app, "[cookies] save on auth:", r.error());
  });
}

void persist_before_quit(const shell::App& app) {
  auto window = app.get_window("main");
  if (!window) return;
  if (auto r = persist_session(app, *window->webview()); !r)
    shell::log_error(app, "[cookies] persist:", r.error());
}

void persist_on_exit_request(const shell::App& app, shell::RunEvent& event) {
  if (quitting(app)) return;
  auto session = session_state(app);
  if (session->exit_already_requested.exchange(true)) return;
  event.prevent_exit();
  // If the thread cannot start, the exit simply stays cancelled.
  (void)app.spawn("exit-persist", [app] {
    if (auto flag = tray::quitting_flag(app)) flag->value.store(true);
    persist_before_quit(app);
    app.exit(0);
  });
}

}  // namespace ostrum
