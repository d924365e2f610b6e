#include "ostrum/session/cookie_file.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <limits>

#include "ostrum/service.hpp"
#include "ostrum/service_host.hpp"
#include "shell/file.hpp"
#include "shell/json.hpp"

namespace ostrum {

namespace {

using shell::json::Json;
using shell::json::OrderedJson;

// The fields for which a repeated key rejects the whole file.
constexpr const char* kKnownKeys[] = {"url",    "name",     "value",          "domain",  "path",
                                      "secure", "httpOnly", "expirationDate", "sameSite"};

// Domain and host names compare ASCII-only; anything else stays as it is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool read_string(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_bool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Whole numbers only: a fraction, an exponent form or anything beyond int64
// makes the record invalid rather than silently rounded.
bool read_int64(const Json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  // Tested first because is_number_integer is also true for unsigned values, and reading a value
  // above the int64 maximum as signed would turn it negative.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

std::optional<StoredCookie> cookie_from_json(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  StoredCookie c;
  // The only field that may be missing, though if present it must be a string. All the others are
  // required.
  if (auto it = obj.find("url"); it != obj.end()) {
    if (!it->is_string()) return std::nullopt;
    c.url = it->get<std::string>();
  }
  if (!read_string(obj, "name", c.name) || !read_string(obj, "value", c.value) ||
      !read_string(obj, "domain", c.domain) || !read_string(obj, "path", c.path) ||
      !read_bool(obj, "secure", c.secure) || !read_bool(obj, "httpOnly", c.http_only) ||
      !read_int64(obj, "expirationDate", c.expiration_date) || !read_string(obj, "sameSite", c.same_site)) {
    return std::nullopt;
  }
  return c;
}

// The temporary name is the same for every writer of this process.
std::mutex& write_mutex() {
  // Not recursive, so a callback run under it must not call a function here that writes or empties
  // the file.
  static std::mutex m;
  return m;
}

}  // namespace

shell::Result<std::filesystem::path> cookies_file_path(const shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return shell::with_prefix("app_data_dir:", dir.error_value());
  return *dir / "cookies.json";
}

// Nullopt covers an unreadable file, invalid content and an empty list alike, so callers see
// "nothing stored" in each case.
std::optional<std::vector<StoredCookie>> load_stored_cookies(const std::filesystem::path& path) {
  auto text = shell::read_file(path);
  if (!text) return std::nullopt;
  return parse_stored_cookies(*text);
}

std::optional<std::vector<StoredCookie>> parse_stored_cookies(std::string_view text) {
  auto parsed = shell::json::parse(text);
  // An empty array is what empty_cookie_file leaves behind, and it reads as no stored session.
  if (!parsed || !parsed->value.is_array() || parsed->value.empty()) return std::nullopt;
  // Cookie objects are the outermost objects. A field given twice is
  // ambiguous; a repeated unknown key is ignored like any unknown key.
  for (const auto& dup : parsed->duplicates) {
    if (dup.depth == 1 && std::ranges::find(kKnownKeys, dup.key) != std::end(kKnownKeys)) {
      return std::nullopt;
    }
  }
  std::vector<StoredCookie> out;
  out.reserve(parsed->value.size());
  for (const auto& item : parsed->value) {
    auto cookie = cookie_from_json(item);
    if (!cookie) return std::nullopt;
    out.push_back(std::move(*cookie));
  }
  return out;
}

std::string stored_cookies_to_text(const std::vector<StoredCookie>& cookies) {
  // The ordered type keeps the fields in the order they are set below.
  OrderedJson list = OrderedJson::array();
  for (const auto& c : cookies) {
    OrderedJson obj;
    obj["url"] = c.url;
    obj["name"] = c.name;
    obj["value"] = c.value;
    obj["domain"] = c.domain;
    obj["path"] = c.path;
    obj["secure"] = c.secure;
    obj["httpOnly"] = c.http_only;
    obj["expirationDate"] = c.expiration_date;
    obj["sameSite"] = c.same_site;
    list.push_back(std::move(obj));
  }
  // Throws nlohmann's type_error for text that is not valid UTF-8.
  return list.dump(2);
}

shell::Result<void> write_stored_cookies(const std::filesystem::path& path,
                                         const std::vector<StoredCookie>& cookies) {
  return write_stored_cookies_unless(path, cookies, nullptr);
}

shell::Result<void> write_stored_cookies_unless(const std::filesystem::path& path,
                                                const std::vector<StoredCookie>& cookies,
                                                const std::function<bool()>& skip) {
  std::lock_guard lock(write_mutex());
  if (skip && skip()) return shell::success();

  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto ec = shell::create_private_folders(parent)) return shell::with_prefix("mkdir:", ec.message());
  }

  std::string bytes;
  try {
    bytes = stored_cookies_to_text(cookies);
  } catch (const Json::exception& e) {
    return shell::error(e.what());
  }

  auto tmp = path;
  tmp.replace_extension("tmp." + std::to_string(::getpid()));
  // The file holds the sign-in: the user's alone.
  if (auto failed = shell::replace_file(path, tmp, bytes, {.mode = 0600})) {
    const bool renaming = failed->step == shell::ReplaceFileError::Step::rename;
    return shell::with_prefix(renaming ? "rename:" : "write tmp:", failed->text);
  }
  return shell::success();
}

// Covers name, domain and value only, sorted so that listing order does not matter. Expiry is left
// out because a session cookie's expiry is counted from the moment of capture, and including it
// would make nearly every poll look like a change.
std::string cookie_fingerprint(const std::vector<StoredCookie>& cookies) {
  std::vector<std::string> parts;
  parts.reserve(cookies.size());
  for (const auto& c : cookies) {
    std::string part = c.name;
    part += '\n';
    part += c.domain;
    part += '\n';
    part += c.value;
    parts.push_back(std::move(part));
  }
  // std::string compares as unsigned char, i.e. byte order.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\0';
    out += parts[i];
  }
  return out;
}

std::string normalize_cookie_domain(std::string_view domain) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = domain.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = domain.find_last_not_of(kSpace);
  std::string d = ascii_lower(domain.substr(first, last - first + 1));
  if (d.starts_with('.')) return d;
  // A host-only cookie on a registrable domain is stored as a domain cookie.
  if (std::ranges::find(service::registrable_domains, d) != service::registrable_domains.end()) {
    return "." + d;
  }
  return d;
}

bool is_auth_cookie_name(std::string_view name) {
  // The input is raised to upper case and the table is not, so an entry in
  // service::auth_cookie_names matches only if it is written in upper case.
  std::string upper = ascii_upper(name);
  return std::ranges::find(service::auth_cookie_names, upper) != service::auth_cookie_names.end();
}

std::optional<std::string> persisted_auth_host_hint(const shell::App& app) {
  auto path = cookies_file_path(app);
  if (!path) return std::nullopt;
  auto cookies = load_stored_cookies(*path);
  if (!cookies) return std::nullopt;
  for (const auto& c : *cookies) {
    if (is_china_domain(c.domain) && is_auth_cookie_name(c.name)) return std::string(service::china_web_host);
  }
  return std::nullopt;
}

// Changed means the caller should write the set. After listing 7 was accepted, listing 5 is stale
// and leaves the text alone; a listing of 0 skips the order check.
shell::Result<FingerprintLock::Outcome> FingerprintLock::replace_if_different(const std::string& fingerprint,
                                                                              std::uint64_t listing) {
  std::lock_guard lock(mutex_);
  if (broken_) return shell::error(kPoisonedLock);
  if (listing != 0) {
    if (listing < newest_listing_) return Outcome::stale;
    // Recorded even when the text turns out equal, so an older listing finishing later is still
    // refused.
    newest_listing_ = listing;
  }
  if (text_ == fingerprint) return Outcome::unchanged;
  text_ = fingerprint;
  return Outcome::changed;
}

// Sets the text without a listing number, so the order of captures is unaffected.
void FingerprintLock::seed(const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  if (!broken_) text_ = fingerprint;
}

void FingerprintLock::reset() {
  std::lock_guard lock(mutex_);
  // Clears the text only: a broken lock stays broken, and the newest listing number is kept.
  text_.clear();
}

std::string FingerprintLock::current() {
  std::lock_guard lock(mutex_);
  return text_;
}

bool FingerprintLock::broken() {
  std::lock_guard lock(mutex_);
  return broken_;
}

// The body runs with the mutex held, so it must work on the string it is given and not call other
// methods of this object.
void FingerprintLock::with_lock(const std::function<void(std::string&)>& body) {
  std::lock_guard lock(mutex_);
  try {
    body(text_);
  } catch (...) {
    // A body that threw may have left the text half changed, so later replacements fail instead of
    // comparing with it.
    broken_ = true;
    throw;
  }
}

std::shared_ptr<SessionState> session_state(const shell::App& app) {
  if (auto s = app.state<SessionState>()) return s;
  // Another thread may register first; manage() refuses the second, and
  // reading back gives everyone the same instance.
  app.manage(std::make_shared<SessionState>());
  return app.state<SessionState>();
}

// Waits without a time limit. A body that asks for the same flag again would wait for itself
// forever.
void one_at_a_time(const shell::App& app, std::atomic<bool>& busy, const std::function<void()>& body) {
  auto clock = app.clock();
  // The clock may evaluate the condition on other threads too, so it only
  // reads; the flag is taken afterwards, and taken again by someone else
  // means waiting once more.
  for (;;) {
    clock->wait_for([&] { return !busy.load(); }, std::nullopt);
    bool expected = false;
    // Two waiters can both see the flag free; the exchange lets one through and the other goes
    // back to waiting.
    if (busy.compare_exchange_strong(expected, true)) break;
  }
  // Frees the flag in a destructor so that a body that throws does not leave every later caller
  // waiting.
  struct Release {
    std::atomic<bool>& busy;
    shell::Clock& clock;
    ~Release() {
      // Cleared before the notification, so a woken waiter finds it free.
      busy.store(false);
      clock.notify();
    }
  } release{busy, *clock};
  body();
}

void exclusive_cookie_change(const shell::App& app, const std::function<void()>& body) {
  auto session = session_state(app);
  // Uses a different flag from the one for listing cookies, so a listing does not wait for a
  // change in progress.
  one_at_a_time(app, session->cookies_changing, body);
}

shell::Result<void> empty_cookie_file(const std::filesystem::path& path, const std::function<void()>& first) {
  std::lock_guard lock(write_mutex());
  if (first) first();
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto ec = shell::create_private_folders(parent)) return shell::with_prefix("mkdir:", ec.message());
  }
  if (auto failed = shell::write_file(path, "[]", 0600))
    return shell::with_prefix("write cookies.json:", *failed);
  return shell::success();
}

}  // namespace ostrum
