#include "ostrum/session/sign_out.hpp"

#include <chrono>

#include "ostrum/main_window.hpp"
#include "ostrum/service_host.hpp"
#include "ostrum/session/cookie_file.hpp"
#include "shell/log.hpp"
#include "tray/window_state.hpp"

namespace ostrum {

namespace {

using namespace std::chrono_literals;

constexpr auto kPauseBeforeNavigation = 50ms;

shell::Result<void> cleanup_steps(const shell::App& app, shell::WebView& webview, SessionState& session) {
  if (auto cookies = webview.cookies()) {
    for (const auto& c : *cookies) {
      if (!c.domain) continue;
      std::string_view domain = *c.domain;
      if (domain.starts_with('.')) domain.remove_prefix(1);
      if (!is_service_domain(domain)) continue;  // the rest goes with the browsing data
      if (auto r = webview.delete_cookie(c); !r) shell::log_error(app, "[cookies] delete failed:", r.error());
    }
  }
  // A failure does not stop the cleanup: the file must still be emptied, or the next restore would
  // bring the old sign-in back.
  if (auto r = webview.clear_all_browsing_data(); !r) {
    shell::log_error(app, "[cookies] clear browsing data:", r.error());
  }
  auto path = cookies_file_path(app);
  if (!path) return path.error_value();
  // Counted under the write lock, once the view holds no sign-in: a capture
  // writes either before the "[]" or, having listed earlier, not at all.
  if (auto r = empty_cookie_file(*path, [&] { session.sign_outs.fetch_add(1); }); !r) return r;
  // With the fingerprint cleared, signing in again with the very same cookies counts as a change
  // and is written.
  session.last_written_fingerprint.reset();
  return shell::success();
}

}  // namespace

shell::Result<void> sign_out_cleanup(const shell::App& app, shell::WebView& webview) {
  auto session = session_state(app);
  shell::Result<void> result = shell::success();
  exclusive_cookie_change(app, [&] {
    session->persistence_suspended.store(true);
    result = cleanup_steps(app, webview, *session);
    // Lowered inside the exclusive section, since a restore raises and lowers the same flag.
    session->persistence_suspended.store(false);
  });
  return result;
}

void sign_out(const shell::App& app, shell::Url app_url) {
  shell::best_effort(app.spawn("", [app, app_url] {
    auto window = app.get_window(kMainWindowLabel);
    if (!window) return;
    if (auto r = sign_out_cleanup(app, *window->webview()); !r)
      shell::log_error(app, "[cookies] sign out:", r.error());
    clear_host_preference(app);
    app.clock()->sleep_for(kPauseBeforeNavigation);
    if (auto r = window->webview()->navigate(app_url); !r) {
      shell::log_error(app, "[cookies] navigate after sign out:", r.error());
    }
    tray::request_show_main_window(app);
  }));
}

}  // namespace ostrum
