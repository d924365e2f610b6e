#pragma once

// cookies.json: the stored sign-in cookies, and the state the capture, the
// restore and the sign-out share.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/result.hpp"

namespace ostrum {

struct StoredCookie {
  std::string url;  // optional when reading: absent gives ""
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = true;
  bool http_only = false;
  std::int64_t expiration_date = 0;  // Unix seconds
  std::string same_site;             // "strict", "lax" or "no_restriction" when we write it

  bool operator==(const StoredCookie&) const = default;
};

// <app data dir>/cookies.json, or "app_data_dir: <error>".
shell::Result<std::filesystem::path> cookies_file_path(const shell::App& app);

// None for a missing, unreadable, invalid or empty file.
std::optional<std::vector<StoredCookie>> load_stored_cookies(const std::filesystem::path& path);
// The parsing half of load_stored_cookies (same outcomes).
std::optional<std::vector<StoredCookie>> parse_stored_cookies(std::string_view text);
// The written form: pretty JSON, two-space indent, keys in field order; "[]" when empty.
std::string stored_cookies_to_text(const std::vector<StoredCookie>& cookies);

// Atomic replace through "<stem>.tmp.<pid>" in the same directory; both files
// are readable by the user alone and the data reaches the disk before the
// rename. Errors: "mkdir: …", "write tmp: …", "rename: …". Writers within one
// process never overlap.
shell::Result<void> write_stored_cookies(const std::filesystem::path& path,
                                         const std::vector<StoredCookie>& cookies);
// The same, but nothing is written when `skip()` holds once no other write
// can start: a sign-out that began meanwhile is not undone by a late capture.
shell::Result<void> write_stored_cookies_unless(const std::filesystem::path& path,
                                                const std::vector<StoredCookie>& cookies,
                                                const std::function<bool()>& skip);
// Writes exactly "[]" in place, serialised with the writes above; `first`
// runs under the same lock before anything is written. Errors: "mkdir: …",
// "write cookies.json: …".
shell::Result<void> empty_cookie_file(const std::filesystem::path& path,
                                      const std::function<void()>& first = {});

// Name, domain and value of every record, independent of order.
std::string cookie_fingerprint(const std::vector<StoredCookie>& cookies);

std::string normalize_cookie_domain(std::string_view domain);
bool is_auth_cookie_name(std::string_view name);

// The China web host when cookies.json holds a sign-in cookie of the China
// domains; none otherwise.
std::optional<std::string> persisted_auth_host_hint(const shell::App& app);

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// The fingerprint of the last cookie set written. A holder that leaves the
// critical section by an exception marks it broken.
class FingerprintLock {
 public:
  enum class Outcome { unchanged, changed, stale };

  // Stores `fingerprint` unless equal; fails with kPoisonedLock when broken.
  // `listing` numbers the cookie listing it came from (0: unnumbered): one
  // older than a listing seen before is stale and changes nothing, so that of
  // two overlapping captures the set listed last wins.
  shell::Result<Outcome> replace_if_different(const std::string& fingerprint, std::uint64_t listing = 0);
  // Stores `fingerprint` unless broken.
  void seed(const std::string& fingerprint);
  // Empties it, broken or not.
  void reset();

  std::string current();
  bool broken();
  // Runs `body` with the text under the lock; an exception out of it breaks
  // the lock (and is rethrown).
  void with_lock(const std::function<void(std::string&)>& body);

 private:
  std::mutex mutex_;
  bool broken_ = false;
  std::string text_;
  std::uint64_t newest_listing_ = 0;
};

// Per-app session state (one per running program).
struct SessionState {
  std::atomic<bool> persistence_suspended{false};
  std::atomic<bool> exit_already_requested{false};
  FingerprintLock last_written_fingerprint;
  // Counts sign-outs that have cleared the web view and are emptying the
  // file: a capture that listed the cookies before one must not write them
  // after it.
  std::atomic<std::uint64_t> sign_outs{0};
  // Set while a restore attempt or a sign-out changes the web view's cookies.
  std::atomic<bool> cookies_changing{false};
  // Captures list the web view one at a time, numbered in that order.
  std::atomic<bool> listing{false};
  std::uint64_t listings = 0;  // while holding `listing`
  // Cookies left out of the file because JSON cannot hold them, by name.
  std::mutex unwritable_mu;
  std::set<std::string> unwritable_named;
};

// Registers the state on first use.
std::shared_ptr<SessionState> session_state(const shell::App& app);

// Runs `body` while no other holder of `busy` runs it. Waits through the
// app's clock; call it off the UI thread.
void one_at_a_time(const shell::App& app, std::atomic<bool>& busy, const std::function<void()>& body);

// Runs `body` while no other restore attempt or sign-out runs: a restore that
// read cookies.json before a sign-out must not put the sign-in back after it.
// Waits through the app's clock; call it off the UI thread.
void exclusive_cookie_change(const shell::App& app, const std::function<void()>& body);

}  // namespace ostrum
