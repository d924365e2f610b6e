#include "ostrum/downloads.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>

#include "shell/json.hpp"
#include "shell/url.hpp"
#include "shell/windows.hpp"

namespace ostrum {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackName = "download";
constexpr std::string_view kFallbackDisplayName = "file";
constexpr int kMaxSuffix = 9999;
constexpr int kTokenAttempts = 64;
// The longest file name (in bytes) the usual file systems take, less room
// for the suffix the engine adds to the file it writes until the download
// ends (WebKitGTK's ".wkdownload"; Chromium's ".crdownload" is as long).
constexpr std::size_t kEngineSuffixBytes = 11;
constexpr std::size_t kMaxNameBytes = 255 - kEngineSuffixBytes;

#ifdef _WIN32
constexpr NameRules kRules = NameRules::windows;
#else
constexpr NameRules kRules = NameRules::posix;
#endif

// Both separators count on every platform: a page-supplied "..\x" must not
// climb out of the folder on Windows, and is not a useful name elsewhere.
std::string_view final_component(std::string_view text) {
  auto cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Windows opens a device for these, whatever the extension; the digits
// include the superscript ones (in UTF-8).
bool windows_device_name(std::string_view name) {
  auto base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (ascii_iequal(base, device)) return true;
  }
  if (base.size() < 4) return false;
  const auto prefix = base.substr(0, 3);
  if (!ascii_iequal(prefix, "COM") && !ascii_iequal(prefix, "LPT")) return false;
  const auto digit = base.substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00b9" ||
         digit == "\u00b2" || digit == "\u00b3";
}

}  // namespace

std::optional<std::string> download_file_name(std::string_view raw, NameRules rules) {
  auto plain = final_component(raw);
  if (plain.empty() || plain == "." || plain == "..") return std::nullopt;
  for (unsigned char c : plain) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string name(plain);
  if (rules == NameRules::posix) return name;
  // A ":" would name a drive's current folder or a stream of another file.
  for (char& c : name) {
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  }
  // Windows drops these when it opens the file: it would be another one
  // than the one checked.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return std::nullopt;
  if (windows_device_name(name)) name.insert(0, "_");
  return name;
}

namespace {

// The longest prefix of valid UTF-8 `s` within `max` bytes that ends on a
// character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// The last guard, whatever a system makes of a name: the file is directly
// in the folder (on Windows "D:x" would replace the folder).
bool directly_in(const fs::path& dir, const fs::path& p) {
  return p.has_filename() && p.parent_path() == (dir / "").parent_path();
}

// lstat rather than stat: a dangling symlink is taken too, since writing
// through it would create a file elsewhere. An unreadable entry counts as taken.
bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Destinations given to downloads still running. The engine writes elsewhere
// until the end, so the name is free on disk meanwhile, and a second download
// of the same file must not be given it too. The reservation ends with its
// download however that ends: finished anywhere, failed or cancelled.
struct DownloadsInFlight {
  std::mutex mutex;
  std::map<std::uint64_t, fs::path> by_download;

  bool holds(const fs::path& p) {
    std::lock_guard lock(mutex);
    for (const auto& [id, path] : by_download) {
      if (path == p) return true;
    }
    return false;
  }
  void add(std::uint64_t id, const fs::path& p) {
    std::lock_guard lock(mutex);
    by_download.insert_or_assign(id, p);
  }
  std::optional<fs::path> take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto node = by_download.extract(id);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  }
};

std::shared_ptr<DownloadsInFlight> in_flight(const shell::App& app) {
  if (auto s = app.state<DownloadsInFlight>()) return s;
  app.manage(std::make_shared<DownloadsInFlight>());
  return app.state<DownloadsInFlight>();
}

// A path as the program's UTF-8 text (Windows' own paths are UTF-16).
std::string path_text(const fs::path& p) {
#ifdef _WIN32
  return shell::windows::narrow(p.native());
#else
  return p.native();
#endif
}

// The program's UTF-8 text as a path: Windows reads a plain string in the
// system's code page, which would change every name outside ASCII.
fs::path path_of(const std::string& text) {
#ifdef _WIN32
  return fs::path(shell::windows::widen(text));
#else
  return fs::path(text);
#endif
}

std::string file_name(std::string_view url, const fs::path& proposed) {
  if (auto name = download_file_name(path_text(proposed), kRules)) return *name;
  // Percent-encoding stays as written, so "%2F" is literal text, not a separator.
  if (auto parsed = shell::Url::parse(url); parsed && parsed->path().starts_with('/')) {
    if (auto name = download_file_name(parsed->path(), kRules)) return *name;
  }
  return std::string(kFallbackName);
}

fs::path downloads_folder(const shell::App& app) {
  if (auto dir = app.downloads_dir()) return *dir;
  if (auto home = app.home_dir()) return *home / "Downloads";
  if (auto cwd = app.current_dir()) return *cwd / "Downloads";
  return "Downloads";
}

std::string random_token() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

fs::path choose_download_path(const shell::App& app, const std::string& url, const fs::path& proposed) {
  const fs::path dir = downloads_folder(app);
  std::error_code ignored;
  fs::create_directories(dir, ignored);

  auto running = in_flight(app);
  auto unavailable = [&](const fs::path& p) { return !directly_in(dir, p) || taken(p) || running->holds(p); };

  std::string name = file_name(url, proposed);
  if (!directly_in(dir, dir / path_of(name))) name = kFallbackName;
  const fs::path target = dir / path_of(name);
  // Too long a name is not free either, though only some systems say so
  // when asked (Windows reports it as missing).
  if (name.size() <= kMaxNameBytes && !unavailable(target)) return target;

  // A leading dot that is the only dot starts a hidden name, not an extension.
  std::string stem = name;
  std::optional<std::string> ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  if (stem.empty() || !shell::json::valid_utf8(stem)) stem = kFallbackName;
  if (ext && !shell::json::valid_utf8(*ext)) ext.reset();

  // A name that is already near the limit would make every suffixed one too
  // long: the stem gives way, whole characters at a time. An extension that
  // leaves no room for any stem is dropped.
  auto candidate = [&](const std::string& suffix) {
    const std::string counter = " (" + suffix + ")";
    std::string tail = counter + (ext ? "." + *ext : std::string());
    if (tail.size() >= kMaxNameBytes) tail = counter;
    return dir / path_of(std::string(utf8_prefix(stem, kMaxNameBytes - tail.size())) + tail);
  };
  for (int i = 1; i <= kMaxSuffix; ++i) {
    auto path = candidate(std::to_string(i));
    if (!unavailable(path)) return path;
  }
  // All numbered names are taken: a random 64-bit token in the same pattern
  // gives a free name without overwriting. Only an unreadable folder makes
  // every attempt look taken, and then the download fails on its own.
  fs::path path;
  for (int attempt = 0; attempt < kTokenAttempts; ++attempt) {
    path = candidate(random_token());
    if (!unavailable(path)) break;
  }
  return path;
}

void notify_download_finished(const shell::App& app, const std::string& product_name,
                              const std::optional<fs::path>& path, bool success) {
  std::string display(kFallbackDisplayName);
  if (path) {
    auto name = path_text(path->filename());
    if (!name.empty() && name != "." && name != ".." && shell::json::valid_utf8(name)) display = name;
  }
  const std::string title = product_name + (success ? " download complete" : " download failed");
  const std::string body = success ? display + " saved to Downloads" : "Could not download " + display;
  // Nothing sensible to do when the desktop cannot show it.
  if (success && path) {
    (void)app.notify_file(title, body, *path);  // a click shows the file
  } else {
    (void)app.notify(title, body);
  }
}

bool handle_download(const shell::App& app, const std::string& product_name, shell::DownloadEvent& event) {
  switch (event.kind) {
    case shell::DownloadEvent::Kind::requested:
      event.destination = choose_download_path(app, event.url, event.destination);
      in_flight(app)->add(event.id, event.destination);
      break;
    case shell::DownloadEvent::Kind::finished: {
      // An engine may report no path for a failed download; the name chosen
      // for it still tells the user which file it was.
      auto chosen = in_flight(app)->take(event.id);
      notify_download_finished(app, product_name, event.path ? event.path : chosen, event.success);
      break;
    }
  }
  return true;
}

}  // namespace ostrum
