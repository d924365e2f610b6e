#pragma once

// What the desktop needs of the simulated app backend, which lives in app.cpp.

#include "shared.hpp"

namespace shell::headless {

// The backend the desktop hands to the program's builder.
std::shared_ptr<Backend> make_backend(std::shared_ptr<Desktop::Shared> shared);

// Asks the app to exit as the desktop's user would; its exit hook may prevent it.
// On the UI thread.
void request_app_exit(App& app);

}  // namespace shell::headless
