#pragma once

// The backend names the shared GLib handles as its own.

#include "shell/glib/handles.hpp"

namespace shell::gtk {
using namespace shell::glib;
}  // namespace shell::gtk
