#pragma once

// One run of an app, as every backend (the headless one included) takes it:
// the backend's start, the setup hook, the ready event, the loop, the exit
// event, then the end: the UI queue closed, the windows and trays released,
// the worker threads ended.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/backend.hpp"
#include "shell/ui_queue.hpp"

namespace shell {

// What a backend does its own way at each step of a run.
class RunSteps {
 public:
  // Before the setup hook: the UI queue is open once this returns none; a
  // code ends the run at once (a second instance, no display).
  virtual std::optional<int> start(App& app) = 0;
  // Runs program code on the UI thread outside the loop; false when the
  // program ended the process in it.
  virtual bool call(const std::function<void()>& code) {
    code();
    return true;
  }
  // The setup hook failed with `why`: the run ends with 1 (the user may be
  // told, where nobody reads standard error).
  virtual void setup_failed(const std::string& why) { static_cast<void>(why); }
  // The setup hook has run, whatever its result.
  virtual void setup_done(App& app) = 0;
  // Runs the loop until the app stops; returns the exit code.
  virtual int loop() = 0;
  // After the loop, the UI queue closed: cuts the windows and trays off
  // from the program and lets go of the native things.
  virtual void release() = 0;
  // Cancels the workers' waits and joins them.
  virtual void end_threads() = 0;
  // The code the program ended the process with, if it did.
  virtual std::optional<int> process_ended() { return std::nullopt; }

 protected:
  ~RunSteps() = default;
};

struct RunContext {
  const AppSpec& spec;
  const RunEventHook& hook;
  UiQueue& queue;
  std::function<void(std::string_view)> diagnostic;
};

// Returns the exit code: the stop's, 1 when the setup hook failed, the
// backend's own when its start ended the run.
int run_app(App app, const RunContext& context, RunSteps& steps);

// Asks the run-event hook whether an exit request passes.
bool exit_passes(const RunEventHook& hook, App app, std::optional<int> code);

}  // namespace shell
