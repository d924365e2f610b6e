#pragma once

// A small app on a headless Desktop for the shell's own tests.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/headless/desktop.hpp"

namespace shell::testing {

// Lines written from any thread, read by the test.
class Record {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct TestAppSpec {
  std::vector<Plugin> plugins;
  AppPageLoadHook on_page_load;
  SetupHook setup;
  WindowEventHook on_window_event;
  RunEventHook on_run_event;
};

inline AppContext test_context() {
  return AppContext{"Shell Test", "1.0.0", "test.shell.unit"};
}

// Builds and runs an app from `spec` on `desktop`; returns once setup has run.
// The returned handle stays valid after the app has ended.
inline App start_app(headless::Desktop& desktop, TestAppSpec spec) {
  auto handle = std::make_shared<App>();
  desktop.start([&desktop, spec = std::move(spec), handle = std::weak_ptr<App>(handle)]() mutable {
    Builder builder(desktop.backend());
    for (auto& plugin : spec.plugins) builder.plugin(std::move(plugin));
    if (spec.on_page_load) builder.on_page_load(std::move(spec.on_page_load));
    auto setup = std::move(spec.setup);
    // Weak: the app keeps its hooks, and the handle would keep the app.
    builder.setup([setup, handle](App& app) -> Result<void> {
      if (auto h = handle.lock()) *h = app;
      return setup ? setup(app) : success();
    });
    if (spec.on_window_event) builder.on_window_event(std::move(spec.on_window_event));
    auto built = builder.build(test_context());
    if (!built) return 101;
    return built->run(spec.on_run_event ? spec.on_run_event : [](App&, RunEvent&) {});
  });
  return *handle;
}

// An invisible window on an external page.
inline WindowDesc window_desc(std::string label, std::string url) {
  WindowDesc desc;
  desc.label = std::move(label);
  desc.url = WindowUrl::external(std::move(url));
  desc.visible = false;
  return desc;
}

}  // namespace shell::testing
