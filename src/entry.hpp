#pragma once

// The process entry, with what differs between the real program and its tests
// passed in: the desktop backend, the context builder and the error stream.

#include <functional>
#include <memory>
#include <ostream>

#include "ostrum/service_app.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"
#include "shell/result.hpp"

namespace veltro {

inline constexpr const char* kProductName = "Veltro Tessera";

ostrum::ServiceAppConfig service_app_config();

using ContextBuilder = std::function<shell::Result<shell::AppContext>()>;

// Builds the context on a thread with an 8 MiB stack, then runs the app on the
// calling thread. Returns the process exit code: 101 when the context cannot
// be built.
int entry(std::shared_ptr<shell::Backend> backend, const ContextBuilder& build_context, std::ostream& err);

}  // namespace veltro
