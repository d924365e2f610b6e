// Simulated windows, web views and tray icons.

#include <algorithm>
#include <future>
#include <stdexcept>

#include "shared.hpp"
#include "shell/channel.hpp"

namespace shell::headless {

namespace {

const char* bool_text(bool b) {
  return b ? "true" : "false";
}

Error gone() {
  return Error{"the app is gone"};
}

}  // namespace

// ---------------------------------------------------------------- SimWindow

class SimWindow::Native final : public NativeWindow {
 public:
  // Native steps work on the same state and ops log as the window's portable calls, but are logged
  // with a "native." prefix. Unlike op(), they do not look at the destroyed flag. The window owns
  // this object, so the plain reference back to it lasts as long as the object does.
  explicit Native(SimWindow& w) : w_(w) {}

  bool is_minimised() override {
    check();
    std::lock_guard lock(w_.mu_);
    w_.st_.ops.emplace_back("native.is_minimised");
    return w_.st_.minimised;
  }
  void restore() override {
    // Clears both flags, whereas unminimize() leaves a maximised window maximised.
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
    // Changes no state; the entry in the ops log is the only trace a test can look for.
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
    // The attempt is logged above even when it is refused here. A window that is not layered
    // refuses, so set_layered(true) has to come first. The injected failure is looked up as plain
    // "set_alpha", without the "native." prefix used in the log.
    if (w_.failures_.count("set_alpha") || !w_.st_.layered) return false;
    w_.st_.alpha = alpha;
    return true;
  }

 private:
  // Enforces the UI thread only while the loop runs; before the start, after the end or once the
  // desktop is gone, other threads may call too. A breach ends the process through ui_violation().
  // It runs before the window's mutex is taken.
  void check() {
    auto sh = w_.shared_.lock();
    if (sh && sh->loop_running.load() && !sh->on_ui_thread()) sh->ui_violation("a native window step");
  }
  void change(const std::string& name, const std::function<void(State&)>& f) {
    check();
    std::lock_guard lock(w_.mu_);
    w_.st_.ops.push_back(name);
    f(w_.st_);
  }
  SimWindow& w_;
};

// The label and the flags are copied out of desc first, because desc is moved into the state last
// and must not be read after that.
SimWindow::SimWindow(std::weak_ptr<Desktop::Shared> shared, WindowDesc desc, bool native)
    : shared_(std::move(shared)), label_(desc.label) {
  st_.visible = desc.visible;
  st_.decorations = desc.decorations;
  st_.shadow = desc.shadow;
  st_.desc = std::move(desc);
  if (native) native_ = std::make_unique<Native>(*this);
}

// Defined here, where Native is a complete type, because destroying a unique_ptr to it needs the
// full definition.
SimWindow::~SimWindow() = default;

// Hands out a copy made under the lock. Callers in this file fetch hooks through it, so a hook
// runs without the window's mutex held and may itself call the window.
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

// The name is the bare operation, such as "set_shadow", without an argument; op() strips the
// argument before it looks here. Passing no error removes the injected failure.
void SimWindow::fail_op(const std::string& name, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  if (error) {
    failures_[name] = *error;
  } else {
    failures_.erase(name);
  }
}

std::string SimWindow::label() const {
  return label_;
}

// Common path of the portable window calls. The call is logged first, so the log also shows
// attempts that fail; then a destroyed window refuses, then an injected failure applies, and only
// then does the change run. The change runs with mu_ held, so it should touch nothing but the
// state it is given.
Result<void> SimWindow::op(const std::string& name, const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  st_.ops.push_back(name);
  if (st_.destroyed) return Error{"the window has been destroyed"};
  // "set_shadow(true)" is cut to "set_shadow"; a name without a bracket, such as "show", gives
  // npos and stays whole.
  auto base = name.substr(0, name.find('('));
  if (auto it = failures_.find(base); it != failures_.end()) return Error{it->second};
  change(st_);
  return success();
}

// Queues the event instead of calling the handler directly, so handlers run on the UI thread and
// after the current job. A window that is not in the desktop's list sends nothing, and a post
// refused by a stopped loop is ignored.
void SimWindow::queue_focus_event(bool focused) {
  auto sh = shared_.lock();
  if (!sh) return;
  // Find ourselves among the desktop's windows to hand a strong reference on.
  std::shared_ptr<SimWindow> self;
  {
    std::lock_guard lock(sh->windows_mu);
    for (const auto& w : sh->windows) {
      if (w.get() == this) self = w;
    }
  }
  if (!self) return;
  (void)sh->post([sh, self, focused] {
    WindowEvent event{WindowEvent::Kind::focus_changed, focused};
    sh->dispatch_window_event(self, event);
  });
}

Result<void> SimWindow::show() {
  return op("show", [](State& s) { s.visible = true; });
}

Result<void> SimWindow::hide() {
  // Set inside the change, which op() skips on failure, so a failed hide leaves it false and sends
  // no event. The event is queued only after op() has released mu_.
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

// Queries go through op() as well, so they appear in the ops log and can be made to fail. The
// value is returned only if the change callback really ran.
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
  // Focusing a window that already has the focus succeeds but queues no event; only the step from
  // unfocused to focused does.
  bool gained = false;
  auto r = op("set_focus", [&](State& s) {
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

// The state changes at once, while the destroyed event follows as a job on the UI thread. A second
// call fails inside op() and returns before the post, so it does not announce the destruction
// again.
Result<void> SimWindow::destroy() {
  auto r = op("destroy", [](State& s) {
    s.destroyed = true;
    s.visible = false;
  });
  if (!r) return r;
  auto sh = shared_.lock();
  if (!sh) return r;
  std::shared_ptr<SimWindow> self;
  {
    std::lock_guard lock(sh->windows_mu);
    for (const auto& w : sh->windows) {
      if (w.get() == this) self = w;
    }
  }
  if (self) {
    (void)sh->post([sh, self] {
      WindowEvent event{WindowEvent::Kind::destroyed};
      sh->dispatch_window_event(self, event);
      // Comes after the dispatch, so the window's hooks are still in place while the handler for
      // the destroyed event runs.
      self->mark_destroyed();
    });
  }
  return r;
}

// Setting the flags again is harmless after destroy(), and needed when this is called without it.
// Clearing the hooks drops whatever they captured, even though the window object itself stays
// listed for inspection.
void SimWindow::mark_destroyed() {
  std::lock_guard lock(mu_);
  st_.destroyed = true;
  st_.visible = false;
  // The hooks hold app handles.
  st_.desc.on_page_load = nullptr;
  st_.desc.on_navigation = nullptr;
  st_.desc.on_new_window = nullptr;
  st_.desc.on_download = nullptr;
}

std::shared_ptr<WebView> SimWindow::webview() {
  return webview_;
}

// Same thread rule as the native steps. The result is null for a window constructed without a
// native side, so callers have to check it. The window keeps ownership.
NativeWindow* SimWindow::native() {
  auto sh = shared_.lock();
  if (sh && sh->loop_running.load() && !sh->on_ui_thread()) sh->ui_violation("Window::native");
  return native_.get();
}

// Plays the user pressing the close button. It blocks until the UI thread has run the handler, so
// it belongs on another thread: on the UI thread it would wait for a job that same thread has to
// run.
bool SimWindow::request_close() {
  auto sh = shared_.lock();
  if (!sh) return false;
  std::shared_ptr<SimWindow> self;
  {
    std::lock_guard lock(sh->windows_mu);
    for (const auto& w : sh->windows) {
      if (w.get() == this) self = w;
    }
  }
  return ui_call(*sh, "request_close", [sh, self] {
    WindowEvent event{WindowEvent::Kind::close_requested};
    sh->dispatch_window_event(self, event);
    // destroy() posts the destroyed event as a separate job, so handlers see it after this close
    // request has been dealt with. The return value is true when the close was not prevented.
    if (!event.close_prevented) (void)self->destroy();
    return !event.close_prevented;
  });
}

// Acts as the user rather than the program: nothing goes into the ops log and injected failures do
// not apply. Repeating the current focus state sends no event.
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

void SimWindow::user_minimise() {
  std::lock_guard lock(mu_);
  st_.minimised = true;
}

// ---------------------------------------------------------------- SimWebView

class SimWebView::NativeCookieImpl final : public NativeCookie {
 public:
  // Holds a cookie that is still being built. The setters change only this private copy; the web
  // view's store sees nothing until add_or_update_cookie() is called. Each setter first asks for
  // an injected failure for its own step and this cookie's name, and on failure leaves the copy as
  // it was.
  NativeCookieImpl(SimWebView& v, Cookie c) : v_(v), c_(std::move(c)) {}

  Result<void> set_expires(double unix_seconds) override {
    if (auto f = v_.step_failure(CookieStep::set_expires, c_.name)) return Error{*f};
    // A negative time means no expiry: -1 clears the field, while 0 sets an expiry at the clock
    // type's epoch.
    if (unix_seconds < 0) {
      c_.expires.reset();
    } else {
      c_.expires = TimePoint(
          std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(unix_seconds)));
    }
    return success();
  }
  Result<void> set_http_only(bool value) override {
    if (auto f = v_.step_failure(CookieStep::set_http_only, c_.name)) return Error{*f};
    c_.http_only = value;
    return success();
  }
  Result<void> set_secure(bool value) override {
    if (auto f = v_.step_failure(CookieStep::set_secure, c_.name)) return Error{*f};
    c_.secure = value;
    return success();
  }
  Result<void> set_same_site(SameSite value) override {
    if (auto f = v_.step_failure(CookieStep::set_same_site, c_.name)) return Error{*f};
    c_.same_site = value;
    return success();
  }
  const Cookie& cookie() const { return c_; }

 private:
  SimWebView& v_;
  Cookie c_;
};

class SimWebView::NativeManager final : public NativeCookieManager {
 public:
  explicit NativeManager(SimWebView& v) : v_(v) {}

  Result<std::unique_ptr<NativeCookie>> create_cookie(const std::string& name, const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override {
    if (auto f = v_.step_failure(CookieStep::create, name)) return Error{*f};
    Cookie c;
    c.name = name;
    c.value = value;
    c.domain = domain;
    c.path = path;
    return std::unique_ptr<NativeCookie>(std::make_unique<NativeCookieImpl>(v_, std::move(c)));
  }

  Result<void> add_or_update_cookie(NativeCookie& cookie) override {
    // The cast relies on the cookie having come from create_cookie() of this simulation; another
    // NativeCookie implementation must not be passed in.
    auto& impl = static_cast<NativeCookieImpl&>(cookie);
    const Cookie& c = impl.cookie();
    // Asked before the lock below, because step_failure() takes the same mutex itself.
    if (auto f = v_.step_failure(CookieStep::add_or_update, c.name)) return Error{*f};
    std::lock_guard lock(v_.mu_);
    if (std::find(v_.rejected_.begin(), v_.rejected_.end(), c.name) != v_.rejected_.end()) {
      return success();  // the engine takes it and drops it, as engines do with cookies they refuse
    }
    // Name, domain and path together identify a cookie. The same name with paths "/" and "/a"
    // gives two entries, while an equal triple replaces the stored one in place.
    auto same = [&](const Cookie& o) { return o.name == c.name && o.domain == c.domain && o.path == c.path; };
    auto it = std::find_if(v_.store_.begin(), v_.store_.end(), same);
    if (it != v_.store_.end()) {
      *it = c;
    } else {
      v_.store_.push_back(c);
    }
    return success();
  }

 private:
  SimWebView& v_;
};

class SimWebView::Native final : public NativeWebView {
 public:
  explicit Native(SimWebView& v) : v_(v), manager_(v) {}
  Result<void> core() override {
    if (auto f = v_.step_failure(CookieStep::core, "")) return Error{*f};
    return success();
  }
  Result<void> cookie_interface() override {
    if (auto f = v_.step_failure(CookieStep::cookie_interface, "")) return Error{*f};
    return success();
  }
  // The pointer leads to a member of this object, and with_native() builds this object for a
  // single job, so it must not be kept beyond that job.
  Result<NativeCookieManager*> cookie_manager() override {
    if (auto f = v_.step_failure(CookieStep::cookie_manager, "")) return Error{*f};
    return static_cast<NativeCookieManager*>(&manager_);
  }

 private:
  SimWebView& v_;
  NativeManager manager_;
};

SimWebView::SimWebView(std::weak_ptr<Desktop::Shared> shared, std::string label)
    : shared_(std::move(shared)), label_(std::move(label)) {}

std::string SimWebView::current_url() {
  std::lock_guard lock(mu_);
  return url_;
}
std::vector<std::string> SimWebView::history() {
  std::lock_guard lock(mu_);
  return history_;
}
std::vector<std::string> SimWebView::cancelled() {
  std::lock_guard lock(mu_);
  return cancelled_;
}
std::vector<std::string> SimWebView::evaluated_scripts() {
  std::lock_guard lock(mu_);
  return evaluated_;
}
std::vector<std::string> SimWebView::popups() {
  std::lock_guard lock(mu_);
  return popups_;
}
std::vector<Cookie> SimWebView::cookie_store() {
  std::lock_guard lock(mu_);
  return store_;
}
std::optional<Rgba> SimWebView::background() {
  std::lock_guard lock(mu_);
  return background_;
}
int SimWebView::browsing_data_clears() {
  std::lock_guard lock(mu_);
  return clears_;
}

// Returns the first matching entry in list order. An entry without a cookie name applies to the
// step for each cookie, one with a name only to that cookie. It locks mu_, so call it without
// holding that mutex.
std::optional<std::string> SimWebView::step_failure(CookieStep step, const std::string& cookie_name) {
  std::lock_guard lock(mu_);
  for (const auto& f : step_failures_) {
    if (f.step == step && (!f.cookie_name || *f.cookie_name == cookie_name)) return f.error;
  }
  return std::nullopt;
}

// Carries out one navigation on the UI thread: ask the window's hook, record the URL, report the
// start at once and queue the report of the finish. Returns false if the hook refused or if the
// desktop or window is gone.
bool SimWebView::run_navigation(const std::string& url) {
  auto sh = shared_.lock();
  auto window = window_.lock();
  if (!sh || !window) return false;
  WindowDesc desc = window->state().desc;
  if (desc.on_navigation) {
    auto parsed = Url::parse(url);
    if (parsed && !desc.on_navigation(*parsed)) {
      // A refused URL is noted only here; the current URL, the history and the load serial stay as
      // they were.
      std::lock_guard lock(mu_);
      cancelled_.push_back(url);
      return false;
    }
  }
  std::uint64_t serial;
  {
    std::lock_guard lock(mu_);
    url_ = url;
    history_.push_back(url);
    // Marks this load so that its queued finish can tell whether it is still current. If loads 1
    // and 2 start before the first finish runs, job 1 finds serial 2 and stays silent, and only
    // job 2 reports a finish.
    serial = ++load_serial_;
  }
  auto self = std::static_pointer_cast<SimWebView>(window->webview());
  sh->dispatch_page_load(self, desc, PageLoadEvent{url, PageLoadPhase::started});
  (void)sh->post([sh, self, window, url, serial] {
    {
      std::lock_guard lock(self->mu_);
      if (self->load_serial_ != serial) return;  // a newer navigation replaced this one
    }
    // Read afresh, so hooks that mark_destroyed() has cleared in the meantime are not called.
    WindowDesc d = window->state().desc;
    sh->dispatch_page_load(self, d, PageLoadEvent{url, PageLoadPhase::finished});
  });
  return true;
}

// Drives a navigation from the test thread and waits for it, unlike navigate(), which returns once
// the job is queued. It throws when the app is gone or the loop does not answer.
bool SimWebView::navigate_as_page(const std::string& url) {
  auto sh = shared_.lock();
  if (!sh) throw std::runtime_error("navigate_as_page: the app is gone");
  bool allowed = ui_call(*sh, "navigate_as_page", [this, url] { return run_navigation(url); });
  // Let the finished event that the navigation queued go through too.
  ui_call(*sh, "navigate_as_page", [] {});
  return allowed;
}

void SimWebView::open_popup(const std::string& url) {
  auto sh = shared_.lock();
  if (!sh) throw std::runtime_error("open_popup: the app is gone");
  ui_call(*sh, "open_popup", [this, url] {
    {
      std::lock_guard lock(mu_);
      // Recorded before the hook is looked up, so the request shows in popups() whether or not a
      // hook exists.
      popups_.push_back(url);
    }
    auto window = window_.lock();
    if (window) {
      auto hook = window->state().desc.on_new_window;
      if (hook) hook(url);
    }
  });
}

// Asks the download hook on the UI thread and returns the destination, or nothing if the hook
// refused. Without a window or a hook the download is allowed.
std::optional<std::filesystem::path> SimWebView::start_download(const std::string& url,
                                                                const std::filesystem::path& proposed) {
  auto sh = shared_.lock();
  if (!sh) throw std::runtime_error("start_download: the app is gone");
  return ui_call(*sh, "start_download", [this, url, proposed] {
    auto window = window_.lock();
    DownloadEvent event{DownloadEvent::Kind::requested, url, proposed, std::nullopt, false};
    {
      std::lock_guard lock(mu_);
      // The id is drawn before the hook is asked, so a refused download uses one up too. The same
      // id is sent again with the finished event, which lets a handler pair the two.
      event.id = ++download_ids_;
    }
    bool allow = true;
    if (window) {
      auto hook = window->state().desc.on_download;
      if (hook) allow = hook(std::static_pointer_cast<SimWebView>(window->webview()), event);
    }
    if (!allow) return std::optional<std::filesystem::path>();
    std::lock_guard lock(mu_);
    // The destination is taken from the event after the hook has run, not from the proposed path.
    downloads_.push_back({event.id, url, event.destination});
    return std::optional<std::filesystem::path>(event.destination);
  });
}

void SimWebView::finish_download(const std::string& url, std::optional<std::filesystem::path> path,
                                 bool success_flag) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Prefers the download with both this URL and this path, then falls back to the first one with
    // the URL. With one URL running to a and b, path b picks the second; no path matches neither
    // destination, so the first is taken. If nothing is running for the URL, a new id is made and
    // the event is still sent.
    auto it = std::find_if(downloads_.begin(), downloads_.end(),
                           [&](const RunningDownload& d) { return d.url == url && d.destination == path; });
    if (it == downloads_.end()) {
      it = std::find_if(downloads_.begin(), downloads_.end(),
                        [&](const RunningDownload& d) { return d.url == url; });
    }
    if (it != downloads_.end()) {
      id = it->id;
      downloads_.erase(it);
    } else {
      id = ++download_ids_;
    }
  }
  end_download(id, url, std::move(path), success_flag);
}

// Selects by where the file is being written, which tells apart downloads that share a URL. The
// reported path is separate and may differ from the destination or be absent. An unknown
// destination throws before any event is sent.
void SimWebView::finish_download_at(const std::filesystem::path& destination,
                                    std::optional<std::filesystem::path> reported, bool success_flag) {
  RunningDownload found;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(downloads_.begin(), downloads_.end(),
                           [&](const RunningDownload& d) { return d.destination == destination; });
    if (it == downloads_.end()) {
      throw std::runtime_error("finish_download_at: no running download to " + destination.string());
    }
    found = *it;
    downloads_.erase(it);
  }
  end_download(found.id, found.url, std::move(reported), success_flag);
}

// Both callers release mu_ before coming here, as the hook runs on the UI thread while this thread
// waits, and it may call methods that lock mu_.
void SimWebView::end_download(std::uint64_t id, const std::string& url,
                              std::optional<std::filesystem::path> path, bool success_flag) {
  auto sh = shared_.lock();
  if (!sh) throw std::runtime_error("finish_download: the app is gone");
  ui_call(*sh, "finish_download", [this, id, url, path, success_flag] {
    auto window = window_.lock();
    DownloadEvent event{DownloadEvent::Kind::finished, url, {}, path, success_flag};
    event.id = id;
    if (window) {
      auto hook = window->state().desc.on_download;
      if (hook) hook(std::static_pointer_cast<SimWebView>(window->webview()), event);
    }
  });
}

// Plants a cookie directly: injected step failures and the rejected names are not consulted. An
// entry with the same name, domain and path is replaced.
void SimWebView::put_cookie(Cookie cookie) {
  std::lock_guard lock(mu_);
  auto same = [&](const Cookie& o) {
    return o.name == cookie.name && o.domain == cookie.domain && o.path == cookie.path;
  };
  auto it = std::find_if(store_.begin(), store_.end(), same);
  if (it != store_.end()) {
    *it = std::move(cookie);
  } else {
    store_.push_back(std::move(cookie));
  }
}

void SimWebView::fail_cookie_step(CookieStep step, std::optional<std::string> error,
                                  std::optional<std::string> cookie_name) {
  std::lock_guard lock(mu_);
  // Only the entry with the same step and the same name, or the same lack of one, is replaced. A
  // failure for the step in general and one for a named cookie can therefore exist together and
  // are removed separately.
  std::erase_if(step_failures_,
                [&](const StepFailure& f) { return f.step == step && f.cookie_name == cookie_name; });
  if (error) step_failures_.push_back({step, *error, cookie_name});
}

void SimWebView::reject_cookie(const std::string& name) {
  std::lock_guard lock(mu_);
  rejected_.push_back(name);
}

void SimWebView::fail_listing(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  listing_failure_ = std::move(error);
}

void SimWebView::delay_listings(std::optional<Duration> delay) {
  std::lock_guard lock(mu_);
  listing_delay_ = delay;
}

void SimWebView::fail_delete(const std::string& name, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  if (error) {
    delete_failures_[name] = *error;
  } else {
    delete_failures_.erase(name);
  }
}

void SimWebView::fail_clear(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  clear_failure_ = std::move(error);
}

// Success means only that the job was queued; a refusal by the navigation hook shows up later in
// cancelled(). The job holds a weak pointer, so a waiting navigation does not keep the view alive.
Result<void> SimWebView::navigate(const Url& url) {
  auto sh = shared_.lock();
  if (!sh) return gone();
  auto window = window_.lock();
  if (!window || window->state().destroyed) return Error{"the window has been destroyed"};
  std::weak_ptr<SimWebView> weak = std::static_pointer_cast<SimWebView>(window->webview());
  std::string text = url.str();
  return sh->post([weak, text] {
    if (auto self = weak.lock()) self->run_navigation(text);
  });
}

// Only records the script; nothing is executed. The window's state is read before mu_ is taken, so
// the two mutexes are not held together.
Result<void> SimWebView::eval(const std::string& script) {
  auto window = window_.lock();
  if (!window || window->state().destroyed) return Error{"the window has been destroyed"};
  std::lock_guard lock(mu_);
  evaluated_.push_back(script);
  return success();
}

Result<std::string> SimWebView::url() {
  std::lock_guard lock(mu_);
  return url_;
}

Result<void> SimWebView::set_background_color(Rgba color) {
  std::lock_guard lock(mu_);
  background_ = color;
  return success();
}

// Runs a job on the UI thread and blocks the calling worker until it answers. On the UI thread
// itself this would wait for a job that cannot start, so that call aborts. The wait goes through
// the fake clock's one-shot channel rather than a real-time future, unlike ui_call().
template <class T>
Result<T> SimWebView::ask_ui(const char* what, std::function<Result<T>()> job) {
  auto sh = shared_.lock();
  if (!sh) return gone();
  if (sh->on_ui_thread()) sh->ui_violation(what);
  auto [tx, rx] = one_shot<Result<T>>(sh->clock);
  auto sender = std::make_shared<OneShotSender<Result<T>>>(std::move(tx));
  auto posted = sh->post([sender, job = std::move(job)] { sender->send(job()); });
  if (!posted) return posted.error_value();
  // Gives up this thread's share, so the queued job holds the only sender and the channel's
  // sending end goes away with that job.
  sender.reset();
  auto answer = rx.recv_for(std::nullopt);
  if (!answer) return answer.error_value();
  return std::move(answer).value();
}

Result<std::vector<Cookie>> SimWebView::cookies() {
  std::optional<Duration> delay;
  {
    std::lock_guard lock(mu_);
    delay = listing_delay_;
  }
  auto listed = ask_ui<std::vector<Cookie>>("WebView::cookies", [this]() -> Result<std::vector<Cookie>> {
    std::lock_guard lock(mu_);
    if (listing_failure_) return Error{*listing_failure_};
    return store_;
  });
  // The listing is taken before the sleep, so a cookie stored during the delay is missing from the
  // answer. The delay is in the clock's time, so a test has to move the clock for the call to
  // return.
  if (delay) {
    if (auto sh = shared_.lock()) sh->clock->sleep_for(*delay);
  }
  return listed;
}

Result<void> SimWebView::delete_cookie(const Cookie& cookie) {
  auto r = ask_ui<bool>("WebView::delete_cookie", [this, cookie]() -> Result<bool> {
    std::lock_guard lock(mu_);
    // The injected failure goes by name alone, whereas the removal below needs name, domain and
    // path to match. Deleting a cookie that is not stored counts as success.
    if (auto it = delete_failures_.find(cookie.name); it != delete_failures_.end()) return Error{it->second};
    std::erase_if(store_, [&](const Cookie& o) {
      return o.name == cookie.name && o.domain == cookie.domain && o.path == cookie.path;
    });
    return true;
  });
  if (!r) return r.error_value();
  return success();
}

Result<void> SimWebView::clear_all_browsing_data() {
  auto r = ask_ui<bool>("WebView::clear_all_browsing_data", [this]() -> Result<bool> {
    std::lock_guard lock(mu_);
    // An injected failure leaves both the store and the count of clears untouched.
    if (clear_failure_) return Error{*clear_failure_};
    store_.clear();
    ++clears_;
    return true;
  });
  if (!r) return r.error_value();
  return success();
}

// Queues the job and returns without waiting, so the result tells only whether it was accepted. If
// the view is gone when its turn comes, the job is dropped.
Result<void> SimWebView::with_native(std::function<void(NativeWebView&)> job) {
  auto sh = shared_.lock();
  if (!sh) return gone();
  auto window = window_.lock();
  if (!window) return Error{"the window has been destroyed"};
  std::weak_ptr<SimWebView> weak = std::static_pointer_cast<SimWebView>(window->webview());
  return sh->post([weak, job = std::move(job)] {
    auto self = weak.lock();
    if (!self) return;
    // Lives on the stack for this one job, so the job must not keep the reference or the cookie
    // manager obtained from it.
    Native native(*self);
    job(native);
  });
}

// ---------------------------------------------------------------- SimTray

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

// Acts like a user picking an entry: separators, disabled items and unknown ids return false
// without reaching the handler. menu_items() returns a copy, so mu_ is free again before the
// handler is called.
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
  auto sh = shared_.lock();
  if (!sh) throw std::runtime_error("tray: the app is gone");
  MenuHandler handler;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called without it, so a menu handler can change this tray, for
    // example through set_menu(), which locks mu_ from the UI thread.
    handler = desc_.on_menu;
  }
  ui_call(*sh, "tray", [sh, handler, id] {
    App a = sh->app();
    if (handler && a.valid()) handler(a, id);
  });
}

// Waits until the handler has finished on the UI thread. Without a handler or a valid app the
// event is dropped quietly, while an ended desktop throws.
void SimTray::deliver_icon_event(TrayIconEvent event) {
  auto sh = shared_.lock();
  if (!sh) throw std::runtime_error("tray: the app is gone");
  TrayIconHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = desc_.on_icon;
  }
  ui_call(*sh, "tray", [sh, handler, event] {
    App a = sh->app();
    if (handler && a.valid()) handler(a, event);
  });
}

void SimTray::click(TrayIconEvent::Button button, TrayIconEvent::ButtonState state) {
  deliver_icon_event({TrayIconEvent::Kind::click, button, state});
}

void SimTray::double_click(TrayIconEvent::Button button) {
  deliver_icon_event({TrayIconEvent::Kind::double_click, button, TrayIconEvent::ButtonState::up});
}

void SimTray::pointer(TrayIconEvent::Kind kind) {
  // The button and its state are fixed at left and up whatever the kind, since the caller gives
  // neither.
  deliver_icon_event({kind, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up});
}

Result<void> SimTray::set_menu(std::shared_ptr<Menu> menu) {
  std::lock_guard lock(mu_);
  desc_.menu = std::move(menu);
  return success();
}

// Drops whatever the handlers captured, such as app handles. Later clicks and menu choices still
// pass through the UI thread but find no handler to call.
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
