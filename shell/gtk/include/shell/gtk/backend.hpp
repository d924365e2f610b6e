#pragma once

// The real Linux desktop: GTK 3 and WebKitGTK 4.1. Nothing of GTK or WebKit
// shows through this header.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace shell::gtk {

struct Options {
  // The command line, program path first; restart runs it again.
  std::vector<std::string> args;
  // Called on the UI thread once setup has run (tests wait for it).
  std::function<void(App&)> on_setup_done;
};

std::shared_ptr<Backend> make_backend(Options options);

}  // namespace shell::gtk
