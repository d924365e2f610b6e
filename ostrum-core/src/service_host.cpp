#include "ostrum/service_host.hpp"

#include <algorithm>

#include "ostrum/service.hpp"
#include "ostrum/session/cookie_file.hpp"
#include "shell/log.hpp"
#include "tray/settings.hpp"
#include "tray/state.hpp"

namespace ostrum {

namespace {

constexpr const char* kHostKey = "ostrumHost";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading dots removed (a cookie's domain), ASCII lower-cased.
std::string bare_host(std::string_view host) {
  while (!host.empty() && host.front() == '.') host.remove_prefix(1);
  return ascii_lower(host);
}

template <class Domains>
bool under_any(std::string_view host, const Domains& domains) {
  const std::string h = bare_host(host);
  if (h.empty()) return false;
  return std::ranges::any_of(domains, [&](std::string_view d) {
    return h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.');
  });
}

}  // namespace

std::string_view host_name(ServiceHost host) {
  return host == ServiceHost::china ? service::china_web_host : service::global_web_host;
}

std::optional<ServiceHost> canonical_web_host(std::string_view domain) {
  const std::string d = bare_host(domain);
  if (d.empty()) return std::nullopt;
  if (d == service::global_domain || d == service::global_web_host) return ServiceHost::global;
  if (d == service::china_domain || d == service::china_web_host) return ServiceHost::china;
  return std::nullopt;
}

bool is_service_domain(std::string_view host) {
  return under_any(host, service::registrable_domains);
}

bool is_china_domain(std::string_view host) {
  return under_any(host, service::china_domains);
}

std::optional<shell::Url> with_host(const shell::Url& url, std::string_view host) {
  return url.with_host(host);
}

void save_host_preference(const shell::App& app, std::string_view domain) {
  auto target = canonical_web_host(domain);
  if (!target) return;
  auto state = tray::tray_state(app);
  if (!state) return;
  std::string name(host_name(*target));
  std::lock_guard lock(state->settings->mutex);
  auto& extra = state->settings->value.extra;
  // An equal value returns before the file is written, because this runs on every navigation with
  // a host. A stored value that is not a string is replaced.
  if (auto it = extra.find(kHostKey);
      it != extra.end() && it->second.is_string() && it->second.get_ref<const std::string&>() == name) {
    return;
  }
  extra[kHostKey] = name;
  // The choice stays in memory even when the file cannot be written.
  if (auto r = tray::save_settings(state->settings_path, state->settings->value); !r) {
    shell::log_error(app, "[ostrum] save host preference:", r.error());
  }
}

void clear_host_preference(const shell::App& app) {
  auto state = tray::tray_state(app);
  if (!state) return;
  std::lock_guard lock(state->settings->mutex);
  // Nothing was stored, so the settings file needs no rewrite.
  if (state->settings->value.extra.erase(kHostKey) == 0) return;
  if (auto r = tray::save_settings(state->settings_path, state->settings->value); !r) {
    shell::log_error(app, "[ostrum] clear host preference:", r.error());
  }
}

// False means the URL stayed as it was, either because the host is already set or because it could
// not be applied.
bool AppUrlState::move_to_host(std::string_view host) {
  std::lock_guard lock(mutex_);
  if (url_.host() == host) return false;
  auto moved = url_.with_host(host);
  if (!moved) return false;
  url_ = std::move(*moved);
  return true;
}

void record_service_host(const shell::App& app, AppUrlState& state, std::string_view host) {
  auto target = canonical_web_host(host);
  if (!target) return;
  // Takes and releases the settings lock before the app URL lock is taken.
  save_host_preference(app, host);
  state.move_to_host(host_name(*target));
}

// A China sign-in among the stored cookies wins, then the saved preference, then the host in
// service_url. The cookie hint never names the global host, so without a China sign-in the
// preference decides.
shell::Url choose_start_url(const shell::App& app, std::string_view service_url) {
  auto parsed = shell::Url::parse(service_url);
  if (!parsed) parsed = shell::Url::parse("https://" + std::string(service::global_web_host));
  shell::Url base = std::move(*parsed);

  std::optional<std::string> host = persisted_auth_host_hint(app);
  if (!host) {
    if (auto state = tray::tray_state(app)) {
      // Released at the end of this block, before save_host_preference takes the same mutex below.
      std::lock_guard lock(state->settings->mutex);
      const auto& extra = state->settings->value.extra;
      if (auto it = extra.find(kHostKey); it != extra.end() && it->second.is_string()) {
        if (auto stored = canonical_web_host(it->second.get_ref<const std::string&>())) {
          host = std::string(host_name(*stored));
        }
      }
    }
  }

  if (host) {
    if (auto moved = with_host(base, *host)) {
      // Saved only once the URL accepted the host, which also brings the preference in line with a
      // cookie hint.
      save_host_preference(app, *host);
      return std::move(*moved);
    }
  }
  return base;
}

}  // namespace ostrum
