// The web view on WebView2: the environment and controller made in the
// engine's asynchronous steps, the view's settings and scripts, its bounds,
// background, focus and close, and its operations.

#include <filesystem>

#include "webview2_host.hpp"

namespace shell::win32 {

namespace fs = std::filesystem;

Wv2View::Wv2View(std::weak_ptr<Core> core, HWND window, WindowDesc d)
    : parent(window), desc(std::move(d)), core_(std::move(core)), label_(desc.label) {}

// ---------------------------------------------------------------- creation

Result<void> Wv2View::start() {
  auto loader = webview2_loader();
  if (!loader) return loader.error_value();
  const fs::path& folder = desc.data_directory;
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // the engine says so if it cannot use it
  }
  auto weak = weak_from_this();
  auto done = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [weak](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
        if (auto self = weak.lock()) self->on_environment(hr, env);
        return S_OK;
      });
  HRESULT hr =
      loader->create_environment(nullptr, folder.empty() ? nullptr : folder.c_str(), nullptr, done.get());
  if (runtime_missing(hr)) return no_runtime(hresult_text(hr));
  if (auto e = failed(hr, "CreateCoreWebView2EnvironmentWithOptions")) return Error{*e};
  return success();
}

void Wv2View::on_environment(HRESULT hr, ICoreWebView2Environment* env) {
  if (state != State::creating) return;
  if (FAILED(hr) || !env) {
    if (runtime_missing(hr)) return fail(no_runtime(hresult_text(hr)));
    return fail(
        Error{failed(FAILED(hr) ? hr : E_POINTER, "CreateCoreWebView2EnvironmentWithOptions").value()});
  }
  environment = ComPtr<ICoreWebView2Environment>::share(env);
  auto weak = weak_from_this();
  auto done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [weak](HRESULT result, ICoreWebView2Controller* created) -> HRESULT {
        if (auto self = weak.lock()) {
          self->on_controller(result, created);
        } else if (created) {
          created->Close();  // the window went first
        }
        return S_OK;
      });
  if (auto e = failed(environment->CreateCoreWebView2Controller(parent, done.get()),
                      "CreateCoreWebView2Controller")) {
    fail(*e);
  }
}

void Wv2View::on_controller(HRESULT hr, ICoreWebView2Controller* created) {
  if (state != State::creating) {
    if (created) created->Close();
    return;
  }
  if (FAILED(hr) || !created)
    return fail(failed(FAILED(hr) ? hr : E_POINTER, "CreateCoreWebView2Controller").value());
  controller = ComPtr<ICoreWebView2Controller>::share(created);
  if (auto e = failed(controller->get_CoreWebView2(web.put()), "CoreWebView2")) return fail(*e);
  if (!web) return fail("CoreWebView2: no view");
  controller->put_Bounds(bounds);
  seen = IsWindowVisible(parent) && !IsIconic(parent);
  controller->put_IsVisible(seen ? TRUE : FALSE);
  set_background(background);
  apply_settings();
  add_key_events();
  add_navigation_events();
  add_process_events();
  add_download_events();
  serve_packaged();
  add_scripts();
  // The window took the focus while the engine was being made: the page
  // has it now, as a click on it would give.
  if (GetFocus() == parent) focus();
}

// A view that cannot be made leaves the program nothing to show: the user is
// told why, and the program ends, as when the window itself fails. The
// message box waits for the user, which the engine does not support inside
// its callbacks: it comes once the callback has returned.
void Wv2View::fail(const Error& why) {
  state = State::failed;
  failure = view_failure(why);
  release_engine();
  if (auto c = core()) {
    auto told = c->post([weak = core_, text = failure, missing = why.kind == ErrorKind::runtime_missing] {
      if (auto later = weak.lock()) {
        later->web_view_failed(text, missing);
        later->stop(1);
      }
    });
    if (!told) c->stop(1);
  }
  auto jobs = std::move(waiting);
  waiting.clear();
  for (auto& job : jobs) job(*this);
}

void Wv2View::apply_settings() {
  ComPtr<ICoreWebView2Settings> settings;
  web->get_Settings(settings.put());
  if (!settings) return;
  if (!desc.user_agent.empty()) {
    if (auto s2 = settings.query<ICoreWebView2Settings2>()) {
      s2->put_UserAgent(widen(desc.user_agent).c_str());
    } else if (auto c = core()) {
      c->diagnostic("[shell] web view: this runtime cannot set the user agent");
    }
  }
  // On by default in the engine: its inspector, F12, Ctrl+Shift+I and the
  // context menu's Inspect.
  settings->put_AreDevToolsEnabled(desc.dev_tools ? TRUE : FALSE);
  // The page's title bar marks its drag area with the CSS app-region; the
  // engine then moves and maximises the window for it as for a caption. Its
  // own window over the page takes the pointer everywhere else, so this is
  // the only way the page moves the window; the window's menu (Alt+Space)
  // still moves it from the keyboard.
  if (desc.drag_strip) {
    if (auto s9 = settings.query<ICoreWebView2Settings9>()) {
      s9->put_IsNonClientRegionSupportEnabled(TRUE);
    } else if (static std::atomic<bool> said{false}; !said.exchange(true)) {
      if (auto c = core())
        c->diagnostic(
            "[shell] web view: this runtime cannot move the window from the page's title bar (it needs "
            "1.0.2420 or later); Alt+Space opens the window's menu, which can");
    }
  }
}

void Wv2View::add_key_events() {
  listen(controller.get(), &ICoreWebView2Controller::add_AcceleratorKeyPressed,
         &ICoreWebView2Controller::remove_AcceleratorKeyPressed, &Wv2View::on_key_pressed);
}

// The engine gives Alt+Space to the page, so the window's menu, which moves
// and sizes the window from the keyboard, would never open while the page has
// the focus. It opens once the handler has returned: its loop is modal.
HRESULT Wv2View::on_key_pressed(ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  if (!args) return S_OK;
  COREWEBVIEW2_KEY_EVENT_KIND kind{};
  UINT key = 0;
  if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key))) return S_OK;
  if (kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN || key != VK_SPACE) return S_OK;
  args->put_Handled(TRUE);
  PostMessageW(parent, WM_SYSCOMMAND, SC_KEYMENU, ' ');
  return S_OK;
}

namespace {

// WebView2 runs a document-created script in every frame: one for the top
// frame only checks where it is first.
std::wstring frame_script(const InitScript& script) {
  if (!script.main_frame_only) return widen(script.source);
  return widen("if (window.top === window) {\n" + script.source + "\n}");
}

}  // namespace

void Wv2View::add_scripts() {
  scripts_pending = static_cast<int>(desc.init_scripts.size());
  if (scripts_pending == 0) return became_ready();
  auto weak = weak_from_this();
  for (const auto& script : desc.init_scripts) {
    // The first page waits until every script is in place, so that none
    // misses it.
    auto done = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        [weak](HRESULT hr, LPCWSTR) -> HRESULT {
          auto self = weak.lock();
          if (!self || self->state != State::creating) return S_OK;
          if (FAILED(hr)) {
            if (auto c = self->core()) c->diagnostic("[shell] web view: page script: " + hresult_text(hr));
          }
          if (--self->scripts_pending == 0) self->became_ready();
          return S_OK;
        });
    HRESULT hr = web->AddScriptToExecuteOnDocumentCreated(frame_script(script).c_str(), done.get());
    if (FAILED(hr)) return fail(failed(hr, "AddScriptToExecuteOnDocumentCreated").value());
  }
}

void Wv2View::became_ready() {
  state = State::ready;
  std::string first =
      desc.url.kind == WindowUrl::Kind::app ? std::string(kPackagedOrigin) + desc.url.value : desc.url.value;
  go(pending_navigation.value_or(first));
  pending_navigation.reset();
  auto jobs = std::move(waiting);
  waiting.clear();
  for (auto& job : jobs) job(*this);
}

// ---------------------------------------------------------------- UI thread

void Wv2View::when_ready(std::function<void(Wv2View&)> job) {
  if (state == State::creating) {
    waiting.push_back(std::move(job));
    return;
  }
  job(*this);
}

std::string Wv2View::unavailable() const {
  switch (state) {
    case State::creating:
      return "the web view is not ready";
    case State::failed:
      return failure;
    case State::closed:
      return gone_text();
    case State::ready:
      break;
  }
  return "the web view is not ready";
}

void Wv2View::load(const std::string& url) {
  crashes.refreshed();
  go(url);
}

void Wv2View::go(const std::string& url) {
  if (auto e = failed(web->Navigate(widen(url).c_str()), "Navigate")) {
    if (auto c = core()) c->diagnostic("[shell] cannot load " + address_for_log(url) + ": " + *e);
  }
}

void Wv2View::resize(const RECT& area) {
  bounds = area;
  if (controller) controller->put_Bounds(bounds);
}

void Wv2View::set_background(Rgba color) {
  background = color;
  if (!controller) return;
  if (auto c2 = controller.query<ICoreWebView2Controller2>()) {
    // The engine takes an opaque or a fully transparent background only.
    COREWEBVIEW2_COLOR engine{color.a == 0 ? BYTE{0} : BYTE{255}, color.r, color.g, color.b};
    c2->put_DefaultBackgroundColor(engine);
  }
}

// The engine places its own pop-ups (a list's options, autofill) by where
// it last heard the window was.
void Wv2View::moved() {
  if (controller) controller->NotifyParentWindowPositionChanged();
}

// A view nobody sees is told so: the engine then draws nothing and lowers
// the page's priority.
void Wv2View::set_seen(bool now) {
  if (now == seen) return;
  seen = now;
  if (controller) controller->put_IsVisible(seen ? TRUE : FALSE);
}

void Wv2View::focus() {
  if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// Every handler removed, the controller closed, every engine object let go.
void Wv2View::release_engine() {
  if (web) {
    for (auto& remove : removals) remove();
  }
  removals.clear();
  for (auto& [id, download] : downloads) download.operation->remove_StateChanged(download.token);
  downloads.clear();
  announced.clear();
  unresponsive_since.reset();
  ++responsive_probes;
  error_page.loading = false;
  error_page.navigation = 0;
  // Closing destroys the engine's window; the focus it held comes back to
  // ours, whose WM_SETFOCUS must not reach the closed controller.
  auto closing = std::move(controller);
  if (closing) closing->Close();
  web.reset();
  environment.reset();
}

void Wv2View::close() {
  if (state == State::closed) return;
  state = State::closed;
  release_engine();
  desc.drop_hooks();
  auto jobs = std::move(waiting);
  waiting.clear();
  for (auto& job : jobs) job(*this);
}

void Wv2View::set_url(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}

void Wv2View::dispatch_page_load(const PageLoadEvent& event) {
  auto c = core();
  if (!c) return;
  auto self = shared_from_this();
  if (auto hook = desc.on_page_load) hook(self, event);
  if (c->spec.on_page_load) {
    App a = c->app();
    if (a.valid()) c->spec.on_page_load(a, self, event);
  }
}

// ---------------------------------------------------------------- any thread

Result<void> Wv2View::navigate(const Url& url) {
  return on_ui_thread(core_, shared_from_this(), [text = url.str()](Wv2View& v) {
    if (v.state == State::ready) return v.load(text);
    if (v.state == State::creating) v.pending_navigation = text;
  });
}

Result<void> Wv2View::eval(const std::string& script) {
  return on_ui_thread(core_, shared_from_this(), [script](Wv2View& v) {
    if (!v.web) return;
    auto ignored = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; });
    v.web->ExecuteScript(widen(script).c_str(), ignored.get());
  });
}

Result<std::string> Wv2View::url() {
  std::lock_guard lock(mu_);
  return url_;
}

Result<void> Wv2View::set_background_color(Rgba color) {
  return on_ui_thread(core_, shared_from_this(), [color](Wv2View& v) { v.set_background(color); });
}

// ---------------------------------------------------------------- the host

// What the window holds of its web view.
class Wv2Host final : public WebViewHost {
 public:
  explicit Wv2Host(std::shared_ptr<Wv2View> view) : view_(std::move(view)) {}
  ~Wv2Host() override { view_->close(); }
  std::shared_ptr<WebView> view() override { return view_; }
  void resize(const RECT& area) override { view_->resize(area); }
  void set_background(Rgba color) override { view_->set_background(color); }
  void focus() override { view_->focus(); }
  void moved() override { view_->moved(); }
  void set_seen(bool seen) override { view_->set_seen(seen); }
  void close() override { view_->close(); }

 private:
  std::shared_ptr<Wv2View> view_;
};

Result<std::unique_ptr<WebViewHost>> make_webview2_host(const std::weak_ptr<Core>& core, HWND window,
                                                        const WindowDesc& desc) {
  auto view = std::make_shared<Wv2View>(core, window, desc);
  if (auto started = view->start(); !started) {
    view->close();
    std::string why = view_failure(started.error_value());
    if (auto c = core.lock())
      c->web_view_failed(why, started.error_value().kind == ErrorKind::runtime_missing);
    return Error{why};
  }
  return std::unique_ptr<WebViewHost>(std::make_unique<Wv2Host>(std::move(view)));
}

}  // namespace shell::win32
