#include "spelling.hpp"

#include <algorithm>

namespace shell::gtk {

std::vector<std::string> spelling_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (const auto& name : locale_names) {
    std::string lang = name.substr(0, name.find_first_of(".@"));
    if (lang.empty() || lang == "C" || lang == "POSIX") continue;
    if (std::find(out.begin(), out.end(), lang) == out.end()) out.push_back(lang);
  }
  if (out.empty()) out.push_back("en_US");
  return out;
}

}  // namespace shell::gtk
