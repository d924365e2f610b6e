// A simulated tray icon: its menu, tooltip and visibility, and the user's clicks
// and menu choices delivered to the program's handlers.

#include <stdexcept>

#include "shared.hpp"

namespace shell::headless {

namespace {

// Runs the program's tray handler on the UI thread, as the user's action does.
template <class Handler, class Arg>
void deliver(const std::weak_ptr<Desktop::Shared>& shared, const Handler& handler, const Arg& arg) {
  auto sh = shared.lock();
  if (!sh) throw std::runtime_error("tray: the app is gone");
  // The handler and its argument are captured by value, so the job doesn't depend on the caller's
  // variables. With an empty handler or an app that is no longer valid, nothing is called.
  ui_call(*sh, "tray", [sh, handler, arg] {
    App a = sh->app();
    if (handler && a.valid()) handler(a, arg);
  });
}

}  // namespace

// The id is read before the description is moved from. Members are initialised in the order of
// their declaration, so id_ has to be declared before desc_.
SimTray::SimTray(std::weak_ptr<Desktop::Shared> shared, TrayDesc desc)
    : shared_(std::move(shared)), id_(desc.id), desc_(std::move(desc)) {}

std::vector<MenuItem> SimTray::menu_items() {
  std::lock_guard lock(mu_);
  if (!desc_.menu) return {};
  return desc_.menu->items();
}

std::string SimTray::tooltip() {
  std::lock_guard lock(mu_);
  return desc_.tooltip;
}

bool SimTray::visible() {
  std::lock_guard lock(mu_);
  return visible_;
}

Icon SimTray::icon() {
  std::lock_guard lock(mu_);
  return desc_.icon;
}

// Acts as a user who can pick only what the menu offers: an unknown id, a separator or a disabled
// item returns false and calls nothing. Several enabled items with the same id still give one
// delivery.
bool SimTray::choose(const std::string& id) {
  bool present = false;
  for (const auto& item : menu_items()) {
    if (item.kind != MenuItem::Kind::separator && item.id == id && item.enabled) present = true;
  }
  if (!present) return false;
  deliver_menu_id(id);
  return true;
}

void SimTray::deliver_menu_id(const std::string& id) {
  MenuHandler handler;
  {
    // The handler is copied under the lock and called after it is released, so it can itself call
    // set_menu or set_tooltip, which take the same lock.
    std::lock_guard lock(mu_);
    handler = desc_.on_menu;
  }
  deliver(shared_, handler, id);
}

void SimTray::deliver_icon_event(TrayIconEvent event) {
  TrayIconHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = desc_.on_icon;
  }
  deliver(shared_, handler, event);
}

void SimTray::click(TrayIconEvent::Button button, TrayIconEvent::ButtonState state) {
  deliver_icon_event({TrayIconEvent::Kind::click, button, state});
}

void SimTray::double_click(TrayIconEvent::Button button) {
  // A double click is always reported with the button up.
  deliver_icon_event({TrayIconEvent::Kind::double_click, button, TrayIconEvent::ButtonState::up});
}

// Only the kind varies here; left and up merely fill the event's other fields.
void SimTray::pointer(TrayIconEvent::Kind kind) {
  deliver_icon_event({kind, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up});
}

Result<void> SimTray::set_menu(std::shared_ptr<Menu> menu) {
  std::lock_guard lock(mu_);
  desc_.menu = std::move(menu);
  return success();
}

// Destroys the stored handlers along with whatever they captured. Later clicks copy an empty
// handler, and deliver then skips the call.
void SimTray::release_handlers() {
  std::lock_guard lock(mu_);
  desc_.on_menu = nullptr;
  desc_.on_icon = nullptr;
}

Result<void> SimTray::set_visible(bool visible) {
  std::lock_guard lock(mu_);
  visible_ = visible;
  return success();
}

Result<void> SimTray::set_tooltip(const std::string& tooltip) {
  std::lock_guard lock(mu_);
  desc_.tooltip = tooltip;
  return success();
}

}  // namespace shell::headless
