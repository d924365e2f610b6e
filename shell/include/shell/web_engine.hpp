#pragma once

// Decisions that every real web engine backend makes alike: which packaged
// file answers a request, the page shown when one cannot be reached, and
// whether a crashed page is loaded again.

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/clock.hpp"

namespace shell {

// The answer to a request for packaged content, by the request's path.
struct PackagedResponse {
  std::string key;                    // the packaged file's name ("index.html" for "/")
  const std::string* body = nullptr;  // null: not packaged
  std::string content_type;
};

PackagedResponse packaged_response(const std::map<std::string, std::string>& assets, std::string_view path);

// The packaged page shown when a page cannot be reached, with its
// "{{reason}}" replaced by the engine's reason as one line of text.
std::string unreachable_page(std::string page, std::string_view reason);

// Whether `url` is on the page's reserved path to the program
// (WindowDesc::reserved_path; none when that is empty).
bool on_reserved_path(std::string_view reserved_path, const std::string& url);

// Whether a crashed web process's page is loaded again: a page that crashes
// its process each time it loads would otherwise spin the machine for ever.
class CrashReloads {
 public:
  static constexpr int kMaxReloads = 3;
  static constexpr auto kWindow = std::chrono::minutes(1);

  enum class Verdict { reload, stop, stay_stopped };

  // A crash at `now`: reload, or stop (say so once) until the next load
  // that the program asks for.
  Verdict crashed(TimePoint now);
  // The user (or the program for them) loads a page again.
  void refreshed();

  // The diagnostic line for a verdict, `why` saying what the process did
  // ("crashed"); none when nothing is to be said.
  static std::optional<std::string> line(Verdict verdict, std::string_view why);

 private:
  std::deque<TimePoint> reloads_;
  bool stopped_ = false;
};

}  // namespace shell
