#include <gtest/gtest.h>

#include "zoom_level.hpp"

namespace shell::gtk {
namespace {

TEST(ZoomSteps, TheUsualLevelsStayingAtTheEnds) {
  const struct {
    double from;
    ZoomStep step;
    double to;
  } cases[] = {
      {1.0, ZoomStep::in, 1.1},    {1.0, ZoomStep::out, 0.9},       {0.9, ZoomStep::in, 1.0},
      {1.05, ZoomStep::in, 1.1},   {1.05, ZoomStep::out, 1.0},      {5.0, ZoomStep::in, 5.0},
      {0.25, ZoomStep::out, 0.25}, {7.0, ZoomStep::out, 5.0},       {0.1, ZoomStep::in, 0.25},
      {2.5, ZoomStep::reset, 1.0}, {1.1000001, ZoomStep::in, 1.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(static_cast<int>(c.step)));
    EXPECT_DOUBLE_EQ(next_zoom(c.from, c.step), c.to);
  }
}

}  // namespace
}  // namespace shell::gtk
