#include "tray/quit.hpp"

#include <mutex>

#include "tray/tray_menu.hpp"
#include "tray/window_state.hpp"

namespace tray {

void set_before_quit_hook(const shell::App& app, BeforeQuitHook hook) {
  auto state = tray_state(app);
  if (!state) return;
  std::lock_guard lock(state->before_quit->mutex);
  state->before_quit->hook = std::make_shared<BeforeQuitHook>(std::move(hook));
}

void run_before_quit_hook(const shell::App& app, bool take) {
  auto state = tray_state(app);
  if (!state) return;
  auto clock = app.clock();
  std::shared_ptr<BeforeQuitHook> hook;
  std::shared_ptr<HookRun> run;
  {
    std::lock_guard lock(state->before_quit->mutex);
    HookSlot& slot = *state->before_quit;
    if (slot.hook) {
      hook = take ? std::move(slot.hook) : slot.hook;
      if (take) slot.hook.reset();
      run = std::make_shared<HookRun>();
      run->deadline = clock->now() + kBeforeQuitWait;
      if (take) slot.quit_run = run;
    } else if (take) {
      // Quit chosen again while the first one saves: this one must not cut
      // the save short either, nor wait longer than the first was allowed.
      run = slot.quit_run;
    }
  }
  if (!run) return;

  if (hook) {
    auto started = app.spawn("before-quit", [hook, run, clock] {
      // However the hook ends, a failure included, the wait ends with it.
      struct Over {
        HookRun& run;
        shell::Clock& clock;
        ~Over() {
          run.over.store(true);
          clock.notify();
        }
      } over{*run, *clock};
      try {
        (*hook)();
      } catch (const shell::Cancelled&) {
        throw;
      } catch (...) {
      }
    });
    if (!started) {
      run->over.store(true);
      clock->notify();
      return;
    }
  }
  const auto left = std::chrono::duration_cast<shell::Duration>(run->deadline - clock->now());
  if (left <= shell::Duration::zero()) return;
  clock->wait_for([run] { return run->over.load(); }, left);
}

void quit_application(const shell::App& app) {
  if (auto flag = quitting_flag(app)) flag->value.exchange(true);
  auto started = app.spawn("quit", [app] {
    run_before_quit_hook(app, /*take=*/true);
    if (!app.run_on_main_thread([app] { exit_sequence(app); })) exit_sequence(app);
  });
  // Without a thread the hook cannot run off the UI thread, where it would
  // wait for itself; the session was saved by the last poll moments ago.
  if (!started) exit_sequence(app);
}

void exit_sequence(const shell::App& app) {
  if (auto window = find_main_window(app)) shell::best_effort(window->destroy());
  if (auto icon = app.tray_by_id(kTrayIconId)) shell::best_effort(icon->set_visible(false));
  app.exit(0);
}

}  // namespace tray
