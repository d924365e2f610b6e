#pragma once

// tray-core's registrations with the app builder, made before the host's own.

#include "shell/app.hpp"

namespace tray {

// In this order: the opener, the single-instance facility (a second start
// shows the main window of the first), the autostart facility (no launch
// arguments, so the start entry runs the program without arguments), the
// update facility, and the app-wide page-load hook.
void add_tray_base(shell::Builder& builder);

}  // namespace tray
