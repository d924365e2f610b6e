// One run of an app.

#include "shell/app_run.hpp"

#include "shell/app.hpp"

namespace shell {

int run_app(App app, const RunContext& context, RunSteps& steps) {
  if (auto early = steps.start(app)) return *early;

  int code = 0;
  bool setup_ok = true;
  if (context.spec.setup) {
    const bool returned = steps.call([&] {
      if (auto r = context.spec.setup(app); !r) {
        context.diagnostic("error while running setup: " + r.error());
        steps.setup_failed(r.error());
        setup_ok = false;
        code = 1;
      }
    });
    if (!returned) setup_ok = false;
  }
  steps.setup_done(app);

  if (setup_ok) {
    const auto& hook = context.hook;
    RunEvent ready{RunEvent::Kind::ready, std::nullopt};
    if (hook) steps.call([&] { hook(app, ready); });
    code = steps.loop();
    // After end_process nothing of the program runs any more.
    RunEvent done{RunEvent::Kind::exit, code};
    if (hook && !steps.process_ended()) steps.call([&] { hook(app, done); });
  }

  context.queue.close();  // the jobs not run are dropped here, outside its lock
  steps.release();
  steps.end_threads();
  if (auto ended = steps.process_ended()) code = *ended;
  return code;
}

bool exit_passes(const RunEventHook& hook, App app, std::optional<int> code) {
  RunEvent event{RunEvent::Kind::exit_requested, code};
  if (hook && app.valid()) hook(app, event);
  return !event.exit_prevented;
}

}  // namespace shell
