#pragma once

// The page's zoom steps, as browsers take them.

namespace shell::gtk {

enum class ZoomStep { in, out, reset };

// The zoom level after one step from `current`: the next of the usual
// levels (25 % to 500 %), staying at either end; reset is 100 %.
double next_zoom(double current, ZoomStep step);

}  // namespace shell::gtk
