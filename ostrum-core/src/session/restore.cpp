/*
 * Puts the cookies saved on disk back into the web view before the worker's navigation to app_url.
 * The worker tries a restore after each delay until one gives an answer, then navigates even if
 * every try failed, and starts the poll worker last. An attempt loads and repairs the records,
 * posts them to the UI thread and blocks until the engine's answers are tallied or the wait runs
 * out. Persistence stays suspended while the records go in, and exclusive_cookie_change keeps the
 * attempt apart from a sign-out.
 */
#include "ostrum/session/restore.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "ostrum/session/capture.hpp"
#include "shell/channel.hpp"
#include "shell/log.hpp"
#include "shell/timeline.hpp"

namespace ostrum {

namespace {

// Drops every leading dot, so "..ostrum.com" gives "ostrum.com" and "..." gives an empty view. The
// result points into the caller's text and must not outlive it.
std::string_view strip_dots(std::string_view domain) {
  while (domain.starts_with('.')) domain.remove_prefix(1);
  return domain;
}

// The match is exact and case-sensitive: "Strict", an empty text or an unknown word all end as
// lax.
shell::SameSite same_site_kind(const std::string& text) {
  if (text == "none" || text == "no_restriction") return shell::SameSite::none;
  if (text == "strict") return shell::SameSite::strict;
  return shell::SameSite::lax;
}

// The text is never empty, as it holds at least the ": ". ApplyTally relies on that, because it
// reads an empty outcome as applied.
std::string failure_text(const char* step, const std::string& name, const std::string& error) {
  return std::string(step) + " " + name + ": " + error;
}

using Applied = shell::Result<std::size_t>;

// The records' outcomes as the engine answers, in the records' order: the
// last answer makes the result.
class ApplyTally {
 public:
  ApplyTally(shell::App app, std::size_t records, std::function<void(Applied)> done)
      : app_(std::move(app)), outcomes_(records), done_(std::move(done)) {}

  void failed(std::size_t index, std::string text) { outcomes_[index] = std::move(text); }
  void applied(std::size_t index) { outcomes_[index] = std::string(); }
  // Call this before the request goes out: an answer that arrived first could bring the count to
  // zero and finish the tally too early.
  void expect_answer() { ++pending_; }
  void answered() {
    if (--pending_ == 0) finish();
  }

 private:
  void finish() {
    std::size_t applied = 0;
    std::vector<std::string> failures;
    for (auto& outcome : outcomes_) {
      if (!outcome) continue;
      if (outcome->empty()) {
        ++applied;
      } else {
        failures.push_back(std::move(*outcome));
      }
    }
    // One applied record is enough for success, and failures beside it are only logged. With one
    // record applied, one failed and one skipped, the result is 1 and the log line says "applied
    // 1, 1 failed".
    if (applied > 0) {
      if (!failures.empty()) {
        shell::log_line(app_, "[cookies] webview2 applied " + std::to_string(applied) + ", " +
                                  std::to_string(failures.size()) + " failed (e.g. " + failures.front() +
                                  ")");
      }
      return done_(applied);
    }
    // Reached when the list was empty or every record was skipped for lacking a name or domain.
    if (failures.empty()) return done_(shell::Error{"no cookies to apply"});
    std::string joined;
    for (const auto& f : failures) {
      if (!joined.empty()) joined += "; ";
      joined += f;
    }
    done_(shell::Error{joined});
  }

  shell::App app_;
  // Per record: none when skipped, empty when applied, else its failure.
  std::vector<std::optional<std::string>> outcomes_;
  std::function<void(Applied)> done_;
  std::size_t pending_ = 1;  // the loop that asks, until it has asked for every record
};

// On the UI thread: every record through the engine's cookie manager. A
// record counts as applied once the engine has answered that it kept it.
void apply_on_ui(const shell::App& app, shell::NativeWebView& native,
                 const std::vector<StoredCookie>& cookies, std::function<void(Applied)> done) {
  // Each layer is checked in turn so that the error names the one that is not available. On these
  // early returns no tally exists yet, so done is called directly.
  if (auto r = native.core(); !r) return done(shell::with_prefix("CoreWebView2:", r.error_value()));
  if (auto r = native.cookie_interface(); !r)
    return done(shell::with_prefix("ICoreWebView2_2:", r.error_value()));
  auto manager = native.cookie_manager();
  if (!manager) return done(shell::with_prefix("CookieManager:", manager.error_value()));

  auto tally = std::make_shared<ApplyTally>(app, cookies.size(), std::move(done));
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    const auto& c = cookies[i];
    if (c.name.empty() || c.domain.empty()) continue;  // counted nowhere
    auto cookie = (*manager)->create_cookie(c.name, c.value, c.domain, c.path);
    // Two cases fail here: the call returned an error, or it succeeded but gave a null object,
    // which has no error text of its own.
    if (!cookie || !*cookie) {
      tally->failed(i, failure_text("CreateCookie", c.name, cookie ? "no cookie object" : cookie.error()));
      continue;
    }
    auto& native_cookie = **cookie;
    // A failed setter gives up this record alone. It never reaches expect_answer, so the tally
    // does not wait for it.
    if (auto r = native_cookie.set_expires(static_cast<double>(c.expiration_date)); !r) {
      tally->failed(i, failure_text("SetExpires", c.name, r.error()));
      continue;
    }
    if (auto r = native_cookie.set_http_only(c.http_only); !r) {
      tally->failed(i, failure_text("SetIsHttpOnly", c.name, r.error()));
      continue;
    }
    if (auto r = native_cookie.set_secure(c.secure); !r) {
      tally->failed(i, failure_text("SetIsSecure", c.name, r.error()));
      continue;
    }
    if (auto r = native_cookie.set_same_site(same_site_kind(c.same_site)); !r) {
      tally->failed(i, failure_text("SetSameSite", c.name, r.error()));
      continue;
    }
    // The callback holds the tally and the name by value, because the answer may come after this
    // function has returned and the cookies reference is gone.
    tally->expect_answer();
    (*manager)->add_or_update_cookie_answered(
        native_cookie, [tally, i, name = c.name](shell::Result<void> r) {
          if (r) {
            tally->applied(i);
          } else {
            tally->failed(i, failure_text("AddOrUpdateCookie", name, r.error()));
          }
          tally->answered();
        });
  }
  // Gives back the count that pending_ started with. With two requests out it goes from 3 to 2
  // here, or finishes at once if both were already answered; with none out it goes from 1 to 0 and
  // reports straight away.
  tally->answered();
}

}  // namespace

// Blocks the calling thread for up to kApplyWait, so it must not be called on the UI thread, which
// has to run the posted job meanwhile.
shell::Result<std::size_t> apply_cookies_to_webview(const shell::App& app,
                                                    const std::shared_ptr<shell::Window>& window,
                                                    std::vector<StoredCookie> cookies) {
  auto [tx, rx] = shell::one_shot<shell::Result<std::size_t>>(app.clock());
  // Shared so that the lambda holding it can be copied, which std::function demands of what it
  // stores.
  auto sender = std::make_shared<shell::OneShotSender<shell::Result<std::size_t>>>(std::move(tx));
  auto posted = window->webview()->with_native(
      [app, sender, cookies = std::move(cookies)](shell::NativeWebView& native) {
        apply_on_ui(app, native, cookies, [sender](Applied applied) { sender->send(std::move(applied)); });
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
  // Having nothing to restore is an answer and not an error, so the worker does not try again.
  if (!stored) return false;

  // A clock before the epoch counts as the epoch.
  const std::int64_t now = std::max<std::int64_t>(shell::unix_seconds(app.clock()->now()), 0);
  bool any_auth = false;
  for (auto& c : *stored) {
    c.domain = normalize_cookie_domain(c.domain);
    if (c.path.empty()) c.path = "/";
    if (c.url.empty()) c.url = "https://" + std::string(strip_dots(c.domain)) + c.path;
    // An expiry equal to now already counts as past. As now is at least 0, a stored 0 or a
    // negative value is always replaced, and the cookie is not set with an expiry that has passed.
    if (now >= c.expiration_date) c.expiration_date = now + kSessionCookieLifetime;
    any_auth = any_auth || is_auth_cookie_name(c.name);
  }

  auto session = session_state(app);
  // Raised before the first cookie goes in, so that a capture does not save a half-restored set
  // over the file.
  session->persistence_suspended.store(true);
  auto result = [&]() -> shell::Result<bool> {
    auto applied = apply_cookies_to_webview(app, window, *stored);
    if (!applied) return applied.error_value();
    // Makes the restored set count as already written, so a capture that finds the same names,
    // domains and values reports no change.
    session->last_written_fingerprint.seed(cookie_fingerprint(*stored));
    const std::string applied_line = "[cookies] applied " + std::to_string(*applied) + " cookies from disk";
    if (!any_auth) {
      shell::log_line(app, applied_line);
      return true;
    }
    // The applied count alone does not prove a sign-in: the token may have failed while another
    // cookie went in. The web view itself is asked.
    auto signed_in = has_auth_cookies(app, *window->webview());
    if (!signed_in) return shell::with_prefix("auth check after restore:", signed_in.error_value());
    if (!*signed_in) return shell::Error{"auth cookies missing in webview after restore"};
    shell::log_line(app, applied_line);
    return true;
  }();
  // The steps above sit in a lambda so that each of their returns, error or not, comes through
  // here and persistence resumes.
  session->persistence_suspended.store(false);
  return result;
}

}  // namespace

// Gives true when cookies were put back, false when the file held none, and an error when the
// attempt failed and may be tried again.
shell::Result<bool> restore_session(const shell::App& app, const std::shared_ptr<shell::Window>& window) {
  shell::Result<bool> result = false;
  exclusive_cookie_change(app, [&] { result = restore_session_now(app, window); });
  return result;
}

shell::Result<void> start_restore_worker(const shell::App& app, std::shared_ptr<shell::Window> window,
                                         shell::Url app_url) {
  return app.spawn("", [app, window, app_url] {
    // Only an error moves on to the next delay; both true and false leave the loop.
    for (auto delay : kRestoreDelays) {
      app.clock()->sleep_for(delay);
      auto outcome = restore_session(app, window);
      if (!outcome) {
        shell::log_error(app, "[cookies] restore retry:", outcome.error());
        continue;
      }
      shell::timeline_mark("restore done");
      if (*outcome) {
        shell::log_line(app, "[cookies] restored persisted Veltro cookies");
        app.clock()->sleep_for(kPauseAfterRestore);
      } else {
        shell::log_line(app, "[cookies] no persisted cookies");
      }
      break;
    }
    shell::timeline_mark("first navigation");
    if (auto r = window->webview()->navigate(app_url); !r) {
      shell::log_error(app, "[cookies] navigate after restore:", r.error());
    }
    // Started after the restore attempts and the navigation call, so polling does not run
    // alongside them.
    start_poll_worker(app, window);
  });
}

}  // namespace ostrum
