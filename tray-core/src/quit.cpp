#include "tray/quit.hpp"

#include <mutex>

namespace tray {

void set_before_quit_hook(const shell::App& app, BeforeQuitHook hook) {
  auto state = tray_state(app);
  if (!state) return;
  std::lock_guard lock(state->before_quit->mutex);
  state->before_quit->hook = std::make_shared<BeforeQuitHook>(std::move(hook));
}

}  // namespace tray
