/*
 * Builds the application context on a separate large stack, turns any failure into a message and
 * exit code 101, and otherwise hands configuration, context and backend over to the service app.
 */
#include "entry.hpp"

#include <exception>
#include <optional>

#include "ostrum/service.hpp"
#include "shell/stack_thread.hpp"

namespace veltro {

namespace {
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
}

ostrum::ServiceAppConfig service_app_config() {
  return {kProductName, std::string(ostrum::service::service_url)};
}

int entry(std::shared_ptr<shell::Backend> backend, const ContextBuilder& build_context, std::ostream& err) {
  ostrum::ServiceAppConfig config = service_app_config();

  // The generated context is large; it gets a roomy stack of its own.
  std::optional<shell::Result<shell::AppContext>> context;
  std::string failure;
  // An exception leaving a thread's function would end the process, so both handlers turn it into
  // text.
  auto started = shell::run_on_thread_with_stack(kContextStack, [&] {
    try {
      context.emplace(build_context());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  });
  if (!started) {
    err << "unable to create thread with 8MiB stack\n";
    return 101;
  }
  // An empty optional means the builder threw and failure holds the text; a filled one may still
  // carry an error Result.
  if (!context || !*context) {
    err << "the generated application context failed during its creation: "
        << (context ? context->error() : failure) << '\n';
    return 101;
  }
  return ostrum::run_service_app(std::move(config), std::move(**context), std::move(backend));
}

}  // namespace veltro
