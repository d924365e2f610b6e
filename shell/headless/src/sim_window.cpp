// A simulated window: its state, the operations the program calls on it and the
// user's focus, minimise and close, with the native steps where the options ask for them.

#include <stdexcept>

#include "shared.hpp"

namespace shell::headless {

namespace {

const char* bool_text(bool b) {
  return b ? "true" : "false";
}

// The desktop's own reference to `window`, for the jobs it queues; null if it
// was never registered.
std::shared_ptr<SimWindow> registered(Desktop::Shared& sh, const SimWindow* window) {
  std::lock_guard lock(sh.windows_mu);
  std::shared_ptr<SimWindow> found;
  for (const auto& w : sh.windows) {
    // Matches by address. The shared pointer it returns keeps the window alive until the queued
    // job has run.
    if (w.get() == window) found = w;
  }
  return found;
}

}  // namespace

// Changes the window's state directly instead of through op, so these steps don't fail on a
// destroyed window. They are logged with a "native." prefix, which tells them apart from the
// ordinary operations in the same log.
class SimWindow::Native final : public NativeWindow {
 public:
  explicit Native(SimWindow& w) : w_(w) {}

  bool is_minimised() override {
    check();
    std::lock_guard lock(w_.mu_);
    w_.st_.ops.emplace_back("native.is_minimised");
    return w_.st_.minimised;
  }
  // Clears both flags, unlike unminimize, which leaves a maximised window maximised.
  void restore() override {
    change("native.restore", [](State& s) {
      s.minimised = false;
      s.maximised = false;
    });
  }
  void show() override {
    change("native.show", [](State& s) { s.visible = true; });
  }
  void hide() override {
    change("native.hide", [](State& s) { s.visible = false; });
  }
  void bring_to_front() override {
    change("native.bring_to_front", [](State&) {});
  }
  bool layered() override {
    check();
    std::lock_guard lock(w_.mu_);
    return w_.st_.layered;
  }
  void set_layered(bool on) override {
    change(std::string("native.set_layered(") + bool_text(on) + ")", [on](State& s) { s.layered = on; });
  }
  void refresh_frame() override {
    change("native.refresh_frame", [](State& s) { ++s.frame_refreshes; });
  }
  bool set_alpha(std::uint8_t alpha) override {
    check();
    std::lock_guard lock(w_.mu_);
    w_.st_.ops.push_back("native.set_alpha(" + std::to_string(alpha) + ")");
    // The attempt is logged even when it fails. The window must be layered first, so set_alpha
    // before set_layered(true) returns false and keeps the old alpha. The injected failure is
    // looked up without the "native." prefix.
    if (w_.failures_.count("set_alpha") || !w_.st_.layered) return false;
    w_.st_.alpha = alpha;
    return true;
  }

 private:
  // Before the event loop runs, any thread may take these steps; once it runs, only the UI thread
  // may.
  void check() {
    auto sh = w_.shared_.lock();
    if (sh && sh->loop_running.load() && !sh->on_ui_thread()) sh->ui_violation("a native window step");
  }
  void change(const std::string& name, const std::function<void(State&)>& f) {
    check();
    std::lock_guard lock(w_.mu_);
    w_.st_.ops.push_back(name);
    // Runs with the lock held, so the change must not call anything that locks this window again.
    f(w_.st_);
  }
  SimWindow& w_;
};

SimWindow::SimWindow(std::weak_ptr<Desktop::Shared> shared, WindowDesc desc, bool native)
    : shared_(std::move(shared)), label_(desc.label) {
  // The fields are read before the description is moved into the state at the end.
  st_.visible = desc.visible;
  st_.decorations = desc.decorations;
  st_.shadow = desc.shadow;
  st_.desc = std::move(desc);
  if (native) native_ = std::make_unique<Native>(*this);
}

SimWindow::~SimWindow() = default;

// The copy includes the description and its hooks, so callers can run a hook without holding the
// window's lock.
SimWindow::State SimWindow::state() {
  std::lock_guard lock(mu_);
  return st_;
}

std::vector<std::string> SimWindow::ops() {
  std::lock_guard lock(mu_);
  return st_.ops;
}

void SimWindow::clear_ops() {
  std::lock_guard lock(mu_);
  st_.ops.clear();
}

void SimWindow::fail_op(const std::string& name, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  set_failure(failures_, name, std::move(error));
}

std::string SimWindow::label() const {
  return label_;
}

// Logs the call before it can fail, so ops() also shows failed attempts. A destroyed window
// refuses everything, an injected failure comes next, and the change runs last, under the lock.
Result<void> SimWindow::op(const std::string& name, const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  st_.ops.push_back(name);
  if (st_.destroyed) return Error{"the window has been destroyed"};
  // Failures are keyed by the name without its argument: "set_shadow(true)" looks up "set_shadow".
  // A name without a bracket is used whole.
  auto base = name.substr(0, name.find('('));
  if (auto it = failures_.find(base); it != failures_.end()) return Error{it->second};
  change(st_);
  return success();
}

void SimWindow::queue_focus_event(bool focused) {
  auto sh = shared_.lock();
  if (!sh) return;
  auto self = registered(*sh, this);
  if (!self) return;
  best_effort(sh->post([sh, self, focused] {
    WindowEvent event{WindowEvent::Kind::focus_changed, focused};
    sh->dispatch_window_event(self, event);
  }));
}

Result<void> SimWindow::show() {
  return op("show", [](State& s) { s.visible = true; });
}

Result<void> SimWindow::hide() {
  // Stays false if op fails, so the event is sent only when the window really was hidden and had
  // the focus. It is queued after op has released the lock.
  bool lost_focus = false;
  auto r = op("hide", [&](State& s) {
    s.visible = false;
    lost_focus = s.focused;
    s.focused = false;
  });
  if (lost_focus) queue_focus_event(false);
  return r;
}

Result<void> SimWindow::minimize() {
  return op("minimize", [](State& s) { s.minimised = true; });
}
Result<void> SimWindow::unminimize() {
  return op("unminimize", [](State& s) { s.minimised = false; });
}
Result<void> SimWindow::maximize() {
  return op("maximize", [](State& s) { s.maximised = true; });
}
Result<void> SimWindow::unmaximize() {
  return op("unmaximize", [](State& s) { s.maximised = false; });
}

// Even a query goes through op, so it is logged, can be made to fail, and returns an error once
// the window is destroyed.
Result<bool> SimWindow::is_maximized() {
  bool out = false;
  auto r = op("is_maximized", [&](State& s) { out = s.maximised; });
  if (!r) return r.error_value();
  return out;
}

Result<bool> SimWindow::is_visible() {
  bool out = false;
  auto r = op("is_visible", [&](State& s) { out = s.visible; });
  if (!r) return r.error_value();
  return out;
}

Result<void> SimWindow::set_focus() {
  bool gained = false;
  auto r = op("set_focus", [&](State& s) {
    // Focusing a window that already has the focus succeeds without a second event.
    gained = !s.focused;
    s.focused = true;
  });
  if (gained) queue_focus_event(true);
  return r;
}

Result<void> SimWindow::set_always_on_top(bool on) {
  return op(std::string("set_always_on_top(") + bool_text(on) + ")",
            [on](State& s) { s.always_on_top = on; });
}
Result<void> SimWindow::set_decorations(bool on) {
  return op(std::string("set_decorations(") + bool_text(on) + ")", [on](State& s) { s.decorations = on; });
}
Result<void> SimWindow::set_shadow(bool on) {
  return op(std::string("set_shadow(") + bool_text(on) + ")", [on](State& s) { s.shadow = on; });
}
Result<void> SimWindow::set_background_color(Rgba color) {
  return op("set_background_color", [color](State& s) { s.background = color; });
}

Result<void> SimWindow::destroy() {
  auto r = op("destroy", [](State& s) {
    s.destroyed = true;
    s.visible = false;
  });
  if (!r) return r;
  auto sh = shared_.lock();
  if (!sh) return r;
  auto self = registered(*sh, this);
  if (self) {
    best_effort(sh->post([sh, self] {
      WindowEvent event{WindowEvent::Kind::destroyed};
      sh->dispatch_window_event(self, event);
      self->mark_destroyed();
    }));
  }
  return r;
}

void SimWindow::mark_destroyed() {
  std::lock_guard lock(mu_);
  st_.destroyed = true;
  st_.visible = false;
  st_.desc.drop_hooks();
}

std::shared_ptr<WebView> SimWindow::webview() {
  return webview_;
}

// Null unless the window was built with native steps. The window owns the object, so the pointer
// must not outlive it.
NativeWindow* SimWindow::native() {
  auto sh = shared_.lock();
  if (sh && sh->loop_running.load() && !sh->on_ui_thread()) sh->ui_violation("Window::native");
  return native_.get();
}

bool SimWindow::request_close() {
  auto sh = shared_.lock();
  if (!sh) return false;
  auto self = registered(*sh, this);
  return ui_call(*sh, "request_close", [sh, self] {
    WindowEvent event{WindowEvent::Kind::close_requested};
    sh->dispatch_window_event(self, event);
    if (!event.close_prevented) best_effort(self->destroy());
    return !event.close_prevented;
  });
}

// The user's action bypasses op, so it isn't logged and can't be made to fail. Repeating the
// current focus sends no event.
void SimWindow::user_focus(bool focused) {
  auto sh = shared_.lock();
  if (!sh) return;
  {
    std::lock_guard lock(mu_);
    if (st_.focused == focused) return;
    st_.focused = focused;
  }
  queue_focus_event(focused);
}

// Changes the state alone: no log entry and no window event.
void SimWindow::user_minimise() {
  std::lock_guard lock(mu_);
  st_.minimised = true;
}

}  // namespace shell::headless
