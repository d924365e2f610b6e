#pragma once

// settings.json: tray-core's persisted window options plus any members the
// host keeps there (its own key-value store).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/json.hpp"
#include "shell/result.hpp"

namespace tray {

using shell::json::Json;

struct PersistedSettings {
  double opacity = 1.0;  // always normalised
  bool always_on_top = false;
  bool start_minimised = false;
  std::optional<Json> window_bounds;  // kept as read; JSON null counts as absent
  std::map<std::string, Json> extra;  // every other member, in key (byte) order

  bool operator==(const PersistedSettings&) const = default;
};

// Entries used only when no settings file can be read, in this order.
using DefaultSettings = std::vector<std::pair<std::string, Json>>;

// Into [0.35, 1.0]; non-finite gives 1.0, and a value within 0.0001 of 0.94
// snaps to 1.0.
double normalise_opacity(double x);

// The read form: a JSON object whose known members have the right types and
// appear once. None for anything else. Opacity is returned as read (not yet
// normalised).
std::optional<PersistedSettings> parse_settings(std::string_view text);

// The written form: two-space indent, known members first in fixed order,
// extras in key order, floats in shortest round-trip form, no final newline.
std::string settings_to_text(const PersistedSettings& settings);

// The record as a JSON value with the members of the file.
Json settings_to_json(const PersistedSettings& settings);

// Reads, repairs or creates the file (see the README's settings section).
// Fails only when an existing file cannot be read, or when defaults cannot
// be written.
shell::Result<PersistedSettings> load_settings(const std::filesystem::path& path,
                                               const DefaultSettings& defaults);

// Replaces the file with the whole record through a temporary file beside it
// (creating missing parent directories); on failure the old file stays intact.
shell::Result<void> save_settings(const std::filesystem::path& path, const PersistedSettings& settings);

}  // namespace tray
