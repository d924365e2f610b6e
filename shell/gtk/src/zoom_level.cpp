#include "zoom_level.hpp"

#include <array>

namespace shell::gtk {

namespace {

constexpr std::array kLevels{0.25, 1.0 / 3, 0.5,  2.0 / 3, 0.75, 0.8, 0.9, 1.0, 1.1,
                             1.25, 1.5,     1.75, 2.0,     2.5,  3.0, 4.0, 5.0};
// A level set by other means (the engine's own) may lie between two steps.
constexpr double kSame = 0.001;

}  // namespace

double next_zoom(double current, ZoomStep step) {
  if (step == ZoomStep::reset) return 1.0;
  if (step == ZoomStep::in) {
    for (double level : kLevels)
      if (level > current + kSame) return level;
    return kLevels.back();
  }
  for (auto it = kLevels.rbegin(); it != kLevels.rend(); ++it)
    if (*it < current - kSame) return *it;
  return kLevels.front();
}

}  // namespace shell::gtk
