// The backend's decisions that need no display.

#include "policy.hpp"

namespace shell::gtk {

// Settles navigation, new-window, page-load and drag-strip questions from plain values and leaves
// acting on the answers to the caller. Only PageLoadSequence keeps state: started() resets it for
// each load, named() returns true once per load, answer() records the hook's verdict, and
// finished() gives an address only for a load that got a yes. failed() has to come before
// finished(), which uses up the address it stored.
bool engine_scheme(const std::string& scheme) {
  for (const char* s : {"http", "https", "about", "data", "blob", "file", kPackagedScheme}) {
    if (scheme == s) return true;
  }
  return false;
}

NavigationVerdict decide_navigation(const NavigationRequest& request) {
  if (on_reserved_path(request.reserved_path, request.target)) return NavigationVerdict::ignore;
  auto parsed = Url::parse(request.target);
  // The engine loads no mail or other program's addresses: as a browser
  // does, the user's click on such a link goes to the desktop's handler and
  // the page stays; a script alone opens nothing outside.
  if (parsed && !engine_scheme(parsed->scheme())) {
    return request.desktop_opens_links && request.user_gesture ? NavigationVerdict::hand_to_desktop
                                                               : NavigationVerdict::ignore;
  }
  return NavigationVerdict::use;
}

NewWindowRequest new_window_report(NewWindowRoute route, const char* uri, bool user_gesture) {
  if (route == NewWindowRoute::create) return {popup_address(uri ? uri : ""), user_gesture};
  return {uri ? uri : "", user_gesture};
}

std::optional<std::string> PageLoadSequence::started(const char* engine_url) {
  ++serial_;
  refused_ = false;
  announced_ = false;
  // A start at the address failed() stored is the engine's error page. That address is cleared
  // right after, so it can match one start only.
  in_error_page_ = !error_page_url_.empty() && engine_url && error_page_url_ == engine_url;
  error_page_url_.clear();
  unnamed_ = !in_error_page_;
  if (in_error_page_) return std::string(engine_url);
  return std::nullopt;
}

bool PageLoadSequence::named() {
  if (!unnamed_) return false;
  unnamed_ = false;
  return true;
}

void PageLoadSequence::answer(bool allowed) {
  if (!allowed) {
    // A refusal holds until the next started(): a later yes for the same load no longer sets
    // announced_.
    refused_ = true;
  } else if (!refused_) {
    announced_ = true;
  }
}

void PageLoadSequence::failed(std::string failing_url, bool shows_error_page) {
  failed_url_ = std::move(failing_url);
  error_page_url_ = shows_error_page && !refused_ ? failed_url_ : std::string();
}

std::optional<std::string> PageLoadSequence::finished(const char* engine_url) {
  bool told = announced_ && !in_error_page_;
  in_error_page_ = false;
  announced_ = false;
  std::string url = failed_url_.empty() ? (engine_url ? engine_url : "") : failed_url_;
  failed_url_.clear();
  if (!told) return std::nullopt;
  return url;
}

}  // namespace shell::gtk
