#include "tray/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "shell/file.hpp"

namespace tray {

namespace fs = std::filesystem;
using shell::json::OrderedJson;

namespace {

constexpr const char* kOpacity = "opacity";
constexpr const char* kAlwaysOnTop = "alwaysOnTop";
constexpr const char* kStartMinimised = "startMinimised";
constexpr const char* kWindowBounds = "windowBounds";

bool is_known_key(std::string_view key) {
  return key == kOpacity || key == kAlwaysOnTop || key == kStartMinimised || key == kWindowBounds;
}

shell::Error os_error(int code) {
  // Some C libraries leave errno at zero on a short write; still report something.
  if (code == 0) code = EIO;
  return shell::error(std::generic_category().message(code));
}

std::FILE* open_for_reading(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

// Stdio rather than streams: it keeps the OS error (e.g. reading a directory).
shell::Result<std::string> read_whole_file(const fs::path& path) {
  std::FILE* file = open_for_reading(path);
  if (file == nullptr) return os_error(errno);
  std::string text;
  char buffer[8192];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  if (std::ferror(file) != 0) {
    const int code = errno;
    std::fclose(file);
    return os_error(code);
  }
  std::fclose(file);
  return text;
}

// The top level keeps the file's member order; everything below it is a
// std::map-backed Json, so nested objects come out in key order.
OrderedJson to_ordered(const PersistedSettings& settings) {
  OrderedJson doc = OrderedJson::object();
  doc[kOpacity] = settings.opacity;
  doc[kAlwaysOnTop] = settings.always_on_top;
  doc[kStartMinimised] = settings.start_minimised;
  if (settings.window_bounds && !settings.window_bounds->is_null()) {
    doc[kWindowBounds] = OrderedJson(*settings.window_bounds);
  }
  for (const auto& [key, value] : settings.extra) {
    // A host-set extra under a known name would make the file name it twice,
    // which the reader rejects; the known member wins.
    if (is_known_key(key)) continue;
    doc[key] = OrderedJson(value);
  }
  return doc;
}

PersistedSettings from_defaults(const DefaultSettings& defaults) {
  PersistedSettings settings;
  for (const auto& [key, value] : defaults) {
    if (key == kOpacity) {
      settings.opacity = value.is_number() ? normalise_opacity(value.get<double>()) : 1.0;
    } else if (key == kAlwaysOnTop) {
      settings.always_on_top = value.is_boolean() && value.get<bool>();
    } else if (key == kStartMinimised) {
      settings.start_minimised = value.is_boolean() && value.get<bool>();
    } else if (key == kWindowBounds) {
      settings.window_bounds = value.is_null() ? std::nullopt : std::optional<Json>(value);
    } else {
      settings.extra.insert_or_assign(key, value);
    }
  }
  return settings;
}

}  // namespace

double normalise_opacity(double x) {
  if (!std::isfinite(x)) return 1.0;
  const double v = std::clamp(x, 0.35, 1.0);
  return std::abs(v - 0.94) < 0.0001 ? 1.0 : v;
}

std::optional<PersistedSettings> parse_settings(std::string_view text) {
  auto parsed = shell::json::parse(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  for (const auto& duplicate : parsed->duplicates) {
    if (duplicate.depth == 1 && is_known_key(duplicate.key)) return std::nullopt;
  }

  PersistedSettings settings;
  for (auto& [key, value] : parsed->value.get_ref<Json::object_t&>()) {
    if (key == kOpacity) {
      if (!value.is_number()) return std::nullopt;
      settings.opacity = value.get<double>();
    } else if (key == kAlwaysOnTop) {
      if (!value.is_boolean()) return std::nullopt;
      settings.always_on_top = value.get<bool>();
    } else if (key == kStartMinimised) {
      if (!value.is_boolean()) return std::nullopt;
      settings.start_minimised = value.get<bool>();
    } else if (key == kWindowBounds) {
      if (!value.is_null()) settings.window_bounds = std::move(value);
    } else {
      settings.extra.emplace(key, std::move(value));
    }
  }
  return settings;
}

std::string settings_to_text(const PersistedSettings& settings) {
  try {
    return shell::json::pretty(to_ordered(settings));
  } catch (const Json::exception&) {
    // Only a string that is not valid UTF-8 gets here.
    return "{}";
  }
}

Json settings_to_json(const PersistedSettings& settings) {
  return Json(to_ordered(settings));
}

shell::Result<PersistedSettings> load_settings(const fs::path& path, const DefaultSettings& defaults) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!ec && fs::exists(status)) {
    // An existing file that cannot be read must not be replaced by defaults.
    auto text = read_whole_file(path);
    if (!text) return text.error_value();
    if (auto parsed = parse_settings(*text)) {
      const double read = parsed->opacity;
      parsed->opacity = normalise_opacity(read);
      if (std::abs(read - parsed->opacity) > std::numeric_limits<double>::epsilon()) {
        // The repaired value is already in memory; a failed rewrite only means
        // the repair happens again next start.
        shell::best_effort(save_settings(path, *parsed));
      }
      return std::move(*parsed);
    }
  }

  PersistedSettings settings = from_defaults(defaults);
  if (auto saved = save_settings(path, settings); !saved) return saved.error_value();
  return settings;
}

shell::Result<void> save_settings(const fs::path& path, const PersistedSettings& settings) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto ec = shell::create_private_folders(parent)) return shell::error(ec.message());
  }
  // A crash or a full disk half-way must not leave a torn file, which the next
  // start would replace by the defaults.
  fs::path tmp = path;
  tmp.replace_extension("tmp." + std::to_string(::getpid()));
  if (auto failed = shell::replace_file(path, tmp, settings_to_text(settings)))
    return shell::error(failed->text);
  return shell::success();
}

}  // namespace tray
