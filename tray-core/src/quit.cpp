#include "tray/quit.hpp"

#include <mutex>

#include "shell/channel.hpp"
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
  std::shared_ptr<BeforeQuitHook> hook;
  {
    std::lock_guard lock(state->before_quit->mutex);
    hook = take ? std::move(state->before_quit->hook) : state->before_quit->hook;
    if (take) state->before_quit->hook.reset();
  }
  if (!hook) return;

  auto [tx, rx] = shell::one_shot<bool>(app.clock());
  auto sender = std::make_shared<shell::OneShotSender<bool>>(std::move(tx));
  auto started = app.spawn("before-quit", [hook, sender]() mutable {
    try {
      (*hook)();
      sender->send(true);
    } catch (const shell::Cancelled&) {
      throw;
    } catch (...) {
      // A failing hook ends the wait at once: the sender goes without sending.
    }
    sender.reset();
  });
  if (!started) return;
  sender.reset();
  (void)rx.recv_for(kBeforeQuitWait);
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
  if (auto window = find_main_window(app)) (void)window->destroy();
  if (auto icon = app.tray_by_id(kTrayIconId)) (void)icon->set_visible(false);
  app.exit(0);
}

}  // namespace tray
