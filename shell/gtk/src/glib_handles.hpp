#pragma once

// Owning handles for the GLib, GObject and libsoup values the backend keeps.

#include <glib.h>

#include <string>

namespace shell::gtk {

inline std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace shell::gtk
