#pragma once

// Assembles and runs a service app: the builder registrations in their fixed
// order, the setup that starts every other part, and the exit handling.

#include <memory>
#include <string>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/result.hpp"

namespace ostrum {

struct ServiceAppConfig {
  std::string product_name;  // window title, tray name, notification titles
  std::string service_url;   // the hosted application page
};

// Builds the app on `backend` and runs it on the calling thread, which becomes
// the UI thread. Returns the process exit code (101 when the app cannot be
// built).
int run_service_app(ServiceAppConfig config, shell::AppContext context,
                    std::shared_ptr<shell::Backend> backend);

// The setup hook; runs once on the UI thread before any window event.
shell::Result<void> setup_service_app(const ServiceAppConfig& config, shell::App& app);

// The run-event hook: acts on exit requests only.
void handle_run_event(shell::App& app, shell::RunEvent& event);

}  // namespace ostrum
