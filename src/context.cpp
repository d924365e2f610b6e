/*
 * Turns a JSON configuration text into a checked shell::AppContext, stopping at the first problem.
 * build_app_context_from parses the text, refuses duplicate keys and hands the tree to
 * read_context, which fills in the product texts, windows, assets, icons, updater settings and
 * capabilities in that order. The small readers at the top return either a checked value or an
 * error that starts with the member's path, and each caller passes that error up unchanged.
 * packaged_file is the one lookup for embedded bytes, and window URLs and icons are both checked
 * against it.
 */
#include "context.hpp"

#include <cctype>
#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "shell/json.hpp"
#include "veltro_assets.hpp"

namespace veltro {
namespace {

using shell::Error;
using shell::Result;
using shell::json::Json;

// The default window icon, which the tray icon uses too.
constexpr std::string_view kDefaultIcon = "icons/128x128.png";

// Every check names the member by its path in the file ("updater.windows.installMode").
Error problem(std::string_view path, std::string_view what) {
  // problem("updater.pubkey", "empty") gives "updater.pubkey: empty".
  std::string text(path);
  text += ": ";
  text += what;
  return Error{std::move(text)};
}

// Null only when the key is absent: a member written as JSON null is found, and then fails the
// caller's type check. The pointer leads into the object and is good only while that object lives
// unchanged.
const Json* member(const Json& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The key finds the member and the path is only for messages. An empty text is refused like a
// missing one, so callers never have to test for "".
Result<std::string> read_string(const Json& object, const std::string& key, std::string_view path) {
  const Json* value = member(object, key);
  if (value == nullptr) return problem(path, "missing");
  if (!value->is_string()) return problem(path, "not a string");
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return problem(path, "empty");
  return text;
}

// The fallback stands in for an absent member only. One that is present with the wrong type, such
// as "true" in quotes, is an error even when there is a fallback.
Result<bool> read_bool(const Json& object, const std::string& key, std::string_view path,
                       std::optional<bool> fallback = std::nullopt) {
  const Json* value = member(object, key);
  if (value == nullptr) {
    // Tests whether a fallback was given, not its value, so a fallback of false works.
    if (fallback) return *fallback;
    return problem(path, "missing");
  }
  if (!value->is_boolean()) return problem(path, "not true or false");
  return value->get<bool>();
}

// Whole and fractional numbers both pass, so 800 and 800.5 are sizes, while 0 and -1 are not.
Result<double> read_size(const Json& object, const std::string& key, std::string_view path) {
  const Json* value = member(object, key);
  if (value == nullptr) return problem(path, "missing");
  if (!value->is_number()) return problem(path, "not a number");
  const double size = value->get<double>();
  if (!std::isfinite(size) || size <= 0) return problem(path, "not a positive size");
  return size;
}

// A missing list is an error unless a fallback (usually empty) is given.
Result<std::vector<std::string>> read_string_list(const Json& object, const std::string& key,
                                                  std::string_view path, bool optional = false) {
  const Json* value = member(object, key);
  if (value == nullptr) {
    // Only absence is excused here. A list that is present but empty is accepted in either mode,
    // and callers that need an entry check for that themselves.
    if (optional) return std::vector<std::string>{};
    return problem(path, "missing");
  }
  if (!value->is_array()) return problem(path, "not a list");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    // The index goes into the path, so a bad second endpoint is reported as
    // "updater.endpoints[1]".
    const std::string at = std::string(path) + "[" + std::to_string(i) + "]";
    if (!item.is_string()) return problem(at, "not a string");
    if (item.get_ref<const std::string&>().empty()) return problem(at, "empty");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// MAJOR.MINOR.PATCH with an optional pre-release or build suffix: the
// update check compares this version with the feed's.
bool is_semantic_version(std::string_view version) {
  // One position moves through the text. For "1.10.0-rc1" the loop reads 1, 10 and 0 with the dots
  // between them and stops at the "-", which the last line judges.
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = at;
    while (at < version.size() && std::isdigit(static_cast<unsigned char>(version[at]))) ++at;
    // No digit was read, as for the second part of "1..2".
    if (at == start) return false;
    // A lone 0 is a valid part but a leading zero is not: "0.2.3" passes and "01.2.3" fails.
    if (version[start] == '0' && at - start > 1) return false;
    // Only the first two parts must be followed by a dot; the third may end the text.
    if (part < 2) {
      if (at >= version.size() || version[at] != '.') return false;
      ++at;
    }
  }
  if (at == version.size()) return true;
  return (version[at] == '-' || version[at] == '+') && at + 1 < version.size();
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // Keeps the loop below from reading past the end of a short text.
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

Result<shell::WindowDeclaration> read_window(const Json& entry, const std::string& path) {
  if (!entry.is_object()) return problem(path, "not an object");
  shell::WindowDeclaration window;
  // Each row ties a key to the field it fills, so one loop does the reading and the error paths
  // for all of them. Another required text is one more row.
  static const std::pair<const char*, std::string shell::WindowDeclaration::*> kTexts[] = {
      {"label", &shell::WindowDeclaration::label},
      {"url", &shell::WindowDeclaration::url},
      {"title", &shell::WindowDeclaration::title},
  };
  for (const auto& [key, field] : kTexts) {
    auto text = read_string(entry, key, path + "." + key);
    if (!text) return text.error_value();
    window.*field = std::move(*text);
  }
  static const std::pair<const char*, double shell::WindowDeclaration::*> kSizes[] = {
      {"width", &shell::WindowDeclaration::width},
      {"height", &shell::WindowDeclaration::height},
  };
  for (const auto& [key, field] : kSizes) {
    auto size = read_size(entry, key, path + "." + key);
    if (!size) return size.error_value();
    window.*field = *size;
  }
  // No fallback is passed, so each window has to say whether it is created.
  auto create = read_bool(entry, "create", path + ".create");
  if (!create) return create.error_value();
  window.create = *create;
  // A window can open only on an embedded file: "index.html" passes, a web address does not.
  if (!packaged_file(window.url)) return problem(path + ".url", "not a packaged file: " + window.url);
  return window;
}

Result<shell::UpdaterSettings> read_updater(const Json& config) {
  const Json* updater = member(config, "updater");
  if (updater == nullptr) return problem("updater", "missing");
  if (!updater->is_object()) return problem("updater", "not an object");
  shell::UpdaterSettings settings;

  // The three switches are optional and false when absent. They are read before the endpoints
  // because the first of them decides which URLs the loop below accepts.
  auto insecure = read_bool(*updater, "dangerousInsecureTransportProtocol",
                            "updater.dangerousInsecureTransportProtocol", false);
  if (!insecure) return insecure.error_value();
  settings.dangerous_insecure_transport_protocol = *insecure;
  auto invalid_certs =
      read_bool(*updater, "dangerousAcceptInvalidCerts", "updater.dangerousAcceptInvalidCerts", false);
  if (!invalid_certs) return invalid_certs.error_value();
  settings.dangerous_accept_invalid_certs = *invalid_certs;
  auto invalid_hostnames = read_bool(*updater, "dangerousAcceptInvalidHostnames",
                                     "updater.dangerousAcceptInvalidHostnames", false);
  if (!invalid_hostnames) return invalid_hostnames.error_value();
  settings.dangerous_accept_invalid_hostnames = *invalid_hostnames;

  auto endpoints = read_string_list(*updater, "endpoints", "updater.endpoints");
  if (!endpoints) return endpoints.error_value();
  // read_string_list lets an empty list through, but an updater needs at least one feed.
  if (endpoints->empty()) return problem("updater.endpoints", "no release feed");
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    const std::string& url = (*endpoints)[i];
    // The feed decides what gets installed: plain HTTP only when explicitly allowed.
    if (!settings.dangerous_insecure_transport_protocol && !starts_with_https(url)) {
      return problem("updater.endpoints[" + std::to_string(i) + "]", "not an HTTPS URL: " + url);
    }
  }
  // Moved only after the loop, which holds references into this list.
  settings.endpoints = std::move(*endpoints);

  auto pubkey = read_string(*updater, "pubkey", "updater.pubkey");
  if (!pubkey) return pubkey.error_value();
  settings.pubkey = std::move(*pubkey);

  const Json* windows = member(*updater, "windows");
  if (windows == nullptr) return problem("updater.windows", "missing");
  if (!windows->is_object()) return problem("updater.windows", "not an object");
  auto mode = read_string(*windows, "installMode", "updater.windows.installMode");
  if (!mode) return mode.error_value();
  // Compared exactly, case included: "Quiet" is refused.
  if (*mode != "passive" && *mode != "basicUi" && *mode != "quiet") {
    return problem("updater.windows.installMode", "unknown install mode: " + *mode);
  }
  settings.windows_install_mode = std::move(*mode);
  // The one optional list: when it is absent the settings get no extra arguments.
  auto args = read_string_list(*windows, "installerArgs", "updater.windows.installerArgs", true);
  if (!args) return args.error_value();
  settings.installer_args = std::move(*args);
  return settings;
}

// Kept as declared; checked only for shape, and that no capability reaches
// pages from the network.
Result<Json> read_capabilities(const Json& config) {
  const Json* capabilities = member(config, "capabilities");
  if (capabilities == nullptr) return problem("capabilities", "missing");
  if (!capabilities->is_array()) return problem("capabilities", "not a list");
  for (std::size_t i = 0; i < capabilities->size(); ++i) {
    const Json& capability = (*capabilities)[i];
    const std::string path = "capabilities[" + std::to_string(i) + "]";
    if (!capability.is_object()) return problem(path, "not an object");
    // The values read in this loop are dropped again; they serve only to check each member's
    // presence and type.
    auto identifier = read_string(capability, "identifier", path + ".identifier");
    if (!identifier) return identifier.error_value();
    auto windows = read_string_list(capability, "windows", path + ".windows");
    if (!windows) return windows.error_value();
    // A capability has to name a window, while an empty permissions list is accepted.
    if (windows->empty()) return problem(path + ".windows", "no window");
    auto permissions = read_string_list(capability, "permissions", path + ".permissions");
    if (!permissions) return permissions.error_value();
    auto local = read_bool(capability, "local", path + ".local", true);
    if (!local) return local.error_value();
    // The key's presence is enough to refuse the whole configuration, whatever its value, null
    // included.
    if (member(capability, "remote") != nullptr) {
      return problem(path + ".remote", "pages from the network get no commands");
    }
  }
  // Returns a copy of the whole list, since the pointer leads into the caller's tree. Members not
  // checked above are carried along in it.
  return *capabilities;
}

Result<shell::AppContext> read_context(const Json& config) {
  if (!config.is_object()) return Error{"not a JSON object"};
  shell::AppContext context;

  static const std::pair<const char*, std::string shell::AppContext::*> kProduct[] = {
      {"productName", &shell::AppContext::product_name}, {"version", &shell::AppContext::version},
      {"identifier", &shell::AppContext::identifier},    {"description", &shell::AppContext::description},
      {"shortName", &shell::AppContext::short_name},
  };
  // These members sit at the top level, so the key is also the path.
  for (const auto& [key, field] : kProduct) {
    auto text = read_string(config, key, key);
    if (!text) return text.error_value();
    context.*field = std::move(*text);
  }
  // Has to come after the loop, which is what fills in the version.
  if (!is_semantic_version(context.version)) {
    return problem("version", "not a semantic version: " + context.version);
  }

  const Json* windows = member(config, "windows");
  if (windows == nullptr) return problem("windows", "missing");
  if (!windows->is_array()) return problem("windows", "not a list");
  // An empty list is accepted and leaves the context without declared windows.
  for (std::size_t i = 0; i < windows->size(); ++i) {
    auto window = read_window((*windows)[i], "windows[" + std::to_string(i) + "]");
    if (!window) return window.error_value();
    context.windows.push_back(std::move(*window));
  }

  // The context owns its copies of the pages, under the same names packaged_file knows them by.
  context.assets.emplace("index.html", std::string(embedded::index_html));
  context.assets.emplace("offline.html", std::string(embedded::offline_html));

  auto icons = read_string_list(config, "icons", "icons");
  if (!icons) return icons.error_value();
  bool has_default_icon = false;
  for (std::size_t i = 0; i < icons->size(); ++i) {
    const std::string& icon = (*icons)[i];
    if (!packaged_file(icon)) {
      return problem("icons[" + std::to_string(i) + "]", "not a packaged file: " + icon);
    }
    // Once true it stays true, so the icon may stand anywhere in the list.
    has_default_icon = has_default_icon || icon == kDefaultIcon;
  }
  if (!has_default_icon)
    return problem("icons", "the window icon " + std::string(kDefaultIcon) + " is not listed");
  // The lookup can be dereferenced without a test: the icon is known to be listed, and the loop
  // has found each listed icon among the embedded files.
  auto window_icon = shell::icon_from_png(std::string(*packaged_file(kDefaultIcon)));
  if (!window_icon) return shell::with_prefix(std::string(kDefaultIcon) + ":", window_icon.error_value());
  context.default_window_icon = std::move(*window_icon);
  // Moved last, when neither the loop nor the icon check needs the list any more.
  context.icon_files = std::move(*icons);

  auto updater = read_updater(config);
  if (!updater) return updater.error_value();
  context.updater = std::move(*updater);

  auto capabilities = read_capabilities(config);
  if (!capabilities) return capabilities.error_value();
  context.permissions = std::move(*capabilities);
  return context;
}

}  // namespace

std::string_view app_config_json() {
  return embedded::app_config;
}

// Names are compared exactly, with no path clean-up: "./index.html" and "Index.html" both give
// none.
std::optional<std::string_view> packaged_file(std::string_view path) {
  const std::pair<std::string_view, std::string_view> files[] = {
      {"index.html", embedded::index_html},
      {"offline.html", embedded::offline_html},
      {"icons/32x32.png", embedded::icon_32_png},
      {"icons/128x128.png", embedded::icon_128_png},
      {"icons/128x128@2x.png", embedded::icon_256_png},
      {"icons/icon.icns", embedded::icon_icns},
      {"icons/icon.ico", embedded::icon_ico},
  };
  for (const auto& [name, bytes] : files) {
    // Returns a copy of the view. The table itself is local and gone after the return, but the
    // embedded bytes it points to are not.
    if (name == path) return bytes;
  }
  return std::nullopt;
}

shell::Result<shell::AppContext> build_app_context_from(std::string_view config_json) {
  try {
    auto parsed = shell::json::parse(config_json);
    if (!parsed) return Error{"app configuration: not valid JSON"};
    // An object holds one value per key, so a repeated key would otherwise lose a value without
    // notice. Only the first one is named.
    if (!parsed->duplicates.empty()) {
      return Error{"app configuration: " + parsed->duplicates.front().key + ": given twice"};
    }
    auto context = read_context(parsed->value);
    if (!context) return shell::with_prefix("app configuration:", context.error_value());
    return context;
  } catch (const std::exception& e) {
    // Only running out of memory gets here; the caller reports it like any other failure.
    return Error{std::string("app configuration: ") + e.what()};
  }
}

shell::Result<shell::AppContext> build_app_context() {
  return build_app_context_from(app_config_json());
}

}  // namespace veltro
