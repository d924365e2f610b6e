#include "shell/json.hpp"

#include <set>

namespace shell::json {

namespace {

struct TooDeep {};

}  // namespace

std::optional<Parsed> parse(std::string_view text) {
  Parsed out;
  std::vector<std::set<std::string>> open_objects;
  auto track = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        break;
      case Json::parse_event_t::object_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open_objects.back().insert(key).second) {
            out.duplicates.push_back({static_cast<int>(open_objects.size()), key});
          }
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    out.value = Json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace shell::json
