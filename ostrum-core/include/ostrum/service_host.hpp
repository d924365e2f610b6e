#pragma once

// Which of the service's two web hosts the program opens, remembered across
// runs in settings.json ("ostrumHost") and followed when the user moves.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/url.hpp"

namespace ostrum {

enum class ServiceHost { global, china };

std::string_view host_name(ServiceHost host);

// Leading dots removed, ASCII lower-cased, then exactly the bare domain or the
// "www." host of either domain; anything else is none.
std::optional<ServiceHost> canonical_web_host(std::string_view domain);

// Whether a host or cookie domain (leading dots removed, ASCII lower-cased)
// is one of the service's registrable domains or under one.
bool is_service_domain(std::string_view host);
// The same, for the China domains alone.
bool is_china_domain(std::string_view host);

std::optional<shell::Url> with_host(const shell::Url& url, std::string_view host);

void save_host_preference(const shell::App& app, std::string_view domain);
void clear_host_preference(const shell::App& app);

// The app URL: the hosted application page on the selected host.
class AppUrlState {
 public:
  explicit AppUrlState(shell::Url url) : url_(std::move(url)) {}
  shell::Url get() const {
    std::lock_guard lock(mutex_);
    return url_;
  }
  // Replaces the host unless it already is `host`; false when nothing changed.
  bool move_to_host(std::string_view host);

 private:
  mutable std::mutex mutex_;
  shell::Url url_;
};

using SharedAppUrl = std::shared_ptr<AppUrlState>;

void record_service_host(const shell::App& app, AppUrlState& state, std::string_view host);

shell::Url choose_start_url(const shell::App& app, std::string_view service_url);

}  // namespace ostrum
