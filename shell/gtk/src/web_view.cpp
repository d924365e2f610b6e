// The web view: its operations, the first-frame hold, the bar probe, page
// loads, crash reload and full screen.

#include "glib_handles.hpp"
#include "shell/log.hpp"
#include "shell/timeline.hpp"
#include "view.hpp"

namespace shell::gtk {

namespace {

GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

}  // namespace

WebKitWebView* new_web_view(Core& core, const WindowDesc& desc) {
  WebKitWebContext* context = core.context_for(desc.data_directory);

  auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  for (const auto& script : desc.init_scripts) {
    WebKitUserScript* s = webkit_user_script_new(
        script.source.c_str(),
        script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), s);
    webkit_user_script_unref(s);
  }
  auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
  if (!desc.user_agent.empty()) webkit_settings_set_user_agent(settings.get(), desc.user_agent.c_str());
  // Every pop-up reaches the program's new-window hook, not only those of
  // a click: the program decides where it goes.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  // One flat web app: software painting shows it the same, and without GL
  // compositing the web process needs about half the memory and idles quieter.
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings.get(), desc.dev_tools);

  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                      content.get(), "settings", settings.get(), nullptr));
}

// ---------------------------------------------------------------- operations

Result<void> PageView::navigate(const Url& url) {
  std::string text = url.str();
  return act([text](PageView& v) { v.load(text); });
}

Result<void> PageView::eval(const std::string& script) {
  return act([script](PageView& v) {
    webkit_web_view_evaluate_javascript(v.web_view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

Result<std::string> PageView::url() {
  std::lock_guard lock(mu_);
  return url_;
}

Result<void> PageView::set_background_color(Rgba color) {
  return act([color](PageView& v) {
    GdkRGBA rgba = to_gdk(color);
    webkit_web_view_set_background_color(v.web_view, &rgba);
  });
}

// ---------------------------------------------------------------- first-frame hold

void PageView::load(const std::string& url) {
  crashes.refreshed();
  bool packaged = url_starts_packaged();
  if (!packaged || hold.drawn || !gtk_widget_get_mapped(GTK_WIDGET(web_view))) {
    webkit_web_view_load_uri(web_view, url.c_str());
    return;
  }
  hold.url = url;
  if (hold.timeout == 0) {
    hold.timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 1000,
        [](gpointer d) -> gboolean {
          auto self = static_cast<std::weak_ptr<PageView>*>(d)->lock();
          if (self) {
            self->hold.timeout = 0;
            self->release_held();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<PageView>(weak_from_this()),
        [](gpointer d) { delete static_cast<std::weak_ptr<PageView>*>(d); });
  }
  wait_for_first_frame();
}

void PageView::release_held() {
  if (hold.timeout != 0) {
    g_source_remove(hold.timeout);
    hold.timeout = 0;
  }
  if (hold.url.empty() || !web_view) return;
  std::string url = std::move(hold.url);
  hold.url.clear();
  webkit_web_view_load_uri(web_view, url.c_str());
}

// Runs an async function in a script world of our own, so that the page's
// scripts cannot answer for it; `answer` gets its truth value while the view
// lives. A page that goes away first never answers.
void PageView::ask_page(const char* body, GVariant* args, std::function<void(PageView&, bool)> answer) {
  if (!web_view) return;
  auto reply =
      on_reply([weak = weak_from_this(), answer = std::move(answer)](GObject* source, GAsyncResult* res) {
        OwnedError error;
        auto value = GRef<JSCValue>::adopt(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, error.out()));
        if (!value) return;
        bool truth = jsc_value_to_boolean(value.get());
        if (auto self = weak.lock()) answer(*self, truth);
      });
  webkit_web_view_call_async_javascript_function(web_view, body, -1, args, "veltro-shell", nullptr, nullptr,
                                                 reply.callback, reply.data);
}

// Two animation frames have passed once the page has been drawn.
void PageView::wait_for_first_frame() {
  ask_page(
      "return await new Promise(function (done) {"
      "  requestAnimationFrame(function () { requestAnimationFrame(function () { done(true); }); });"
      "});",
      nullptr, [](PageView& v, bool) {
        if (!v.hold.drawn && v.url_starts_packaged()) timeline_mark("packaged page drawn");
        v.hold.drawn = true;
        v.release_held();
      });
}

// The page's title bar is there once the document has been parsed.
void PageView::probe_bar() {
  drag.bar_shown = false;
  if (!drag.strip || !web_view || drag.strip->element.empty()) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "selector", "s", drag.strip->element.c_str());
  ask_page(
      "return await new Promise(function (done) {"
      "  var check = function () { done(!!document.querySelector(selector)); };"
      "  if (document.readyState === 'loading') {"
      "    document.addEventListener('DOMContentLoaded', function () { setTimeout(check, 0); }, {once: "
      "true});"
      "  } else { check(); }"
      "});",
      g_variant_dict_end(&args), [serial = loads.serial()](PageView& v, bool shown) {
        if (v.loads.serial() == serial) v.drag.bar_shown = shown;
      });
}

// ---------------------------------------------------------------- page loads

void Core::dispatch_page_load(const std::shared_ptr<PageView>& view, const PageLoadEvent& event) {
  auto win = view->window.lock();
  if (win && win->desc.on_page_load) {
    auto hook = win->desc.on_page_load;
    hook(view, event);
  }
  if (spec.on_page_load) {
    App a = app();
    if (a.valid()) spec.on_page_load(a, view, event);
  }
}

std::shared_ptr<PageView> Core::view_of(WebKitWebView* view) {
  auto window = windows.find_if([view](Window& w) {
    const auto& page = static_cast<ToplevelWindow&>(w).view;
    return page && page->web_view == view;
  });
  return window ? static_cast<ToplevelWindow&>(*window).view : nullptr;
}

void PageView::main_frame_load_named(const std::string& url) {
  if (!loads.named()) return;
  bool allowed = navigation_allowed(*this, url);
  loads.answer(allowed);
  if (!allowed) return;
  set_url(url.c_str());
  if (auto core = core_.lock()) {
    core->dispatch_page_load(shared_from_this(), PageLoadEvent{url, PageLoadPhase::started});
  }
}

namespace {

PageView* view_data(gpointer data) {
  return static_cast<PageView*>(data);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto self = view_data(data)->shared_from_this();
  auto core = self->core();
  if (!core) return;
  const char* uri = webkit_web_view_get_uri(view);
  switch (load_event) {
    case WEBKIT_LOAD_STARTED:
      // The page being left (and its bar) stays until the next one commits,
      // and a load the hook refuses never does.
      if (auto error_page = self->loads.started(uri)) self->set_url(error_page->c_str());
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A load with no request of its own (a page from the back-forward
      // cache, about:blank) is named at the latest here.
      self->main_frame_load_named(uri ? uri : "");
      if (self->loads.refused()) {
        webkit_web_view_stop_loading(view);
        break;
      }
      self->set_url(uri);
      self->hold.drawn = false;
      // Asked of the loading page itself as soon as it is there: a probe
      // asked before it committed went with the page it was asked of and
      // never answered, so a navigation held for it waited the whole second.
      if (self->url_starts_packaged() && gtk_widget_get_mapped(GTK_WIDGET(view)))
        self->wait_for_first_frame();
      self->probe_bar();
      break;
    case WEBKIT_LOAD_FINISHED:
      self->main_frame_load_named(uri ? uri : "");
      if (auto finished = self->loads.finished(uri)) {
        core->dispatch_page_load(self, PageLoadEvent{*finished, PageLoadPhase::finished});
      }
      break;
    default:
      break;
  }
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto* v = view_data(data);
  const std::string failed = failing_uri ? failing_uri : "";
  v->main_frame_load_named(failed);
  // The engine shows its error page unless the load was cancelled, became a
  // download or is left to a plug-in.
  bool quiet = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
               g_error_matches(error, WEBKIT_POLICY_ERROR,
                               WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
               g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  v->loads.failed(failed, !quiet);
  // A load the navigation hook refused shows nothing, not even an error.
  if (v->loads.refused()) return TRUE;
  if (quiet) return FALSE;

  // The program's own page instead of the engine's, at the failed address,
  // so that the page's own ways (the bar's actions) still reach the program.
  auto core = v->core();
  auto win = v->window.lock();
  if (!core || !win) return FALSE;
  std::string reason = error && error->message ? error->message : "unknown error";
  auto html = error_page_for(core->spec.context.assets, win->desc.unreachable_page, reason);
  if (!html) return FALSE;
  core->diagnostic(cannot_load_line(failed, reason));
  webkit_web_view_load_alternate_html(view, html->c_str(), failed.c_str(), failed.c_str());
  return TRUE;
}

// A server's redirect of the main frame's main resource is a navigation of
// its own, as the engine's policy asks of it.
void on_main_resource_sent_request(WebKitWebResource* resource, WebKitURIRequest* request,
                                   WebKitURIResponse* redirected_response, gpointer data) {
  auto* v = view_data(data);
  if (!redirected_response || !v->web_view || v->loads.refused()) return;
  if (resource != webkit_web_view_get_main_resource(v->web_view)) return;
  const char* uri = webkit_uri_request_get_uri(request);
  v->loads.answer(navigation_allowed(*v, uri ? uri : ""));
}

// The main resource is the engine's own word that a request is the
// top-level page's, which it gives for no frame's.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              gpointer data) {
  if (resource != webkit_web_view_get_main_resource(view)) return;
  auto* v = view_data(data);
  v->main_resource_signals.disconnect_all();
  v->main_resource_signals.connect(resource, "sent-request", G_CALLBACK(on_main_resource_sent_request), v);
  const char* uri = webkit_uri_request_get_uri(request);
  v->main_frame_load_named(uri ? uri : "");
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  view_data(data)->set_url(webkit_web_view_get_uri(view));
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
  auto* v = view_data(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
  auto core = v->core();
  if (!core) return FALSE;
  const std::string why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  auto verdict = v->crashes.crashed(core->clock->now());
  if (auto line = CrashReloads::line(verdict, why)) core->diagnostic(*line);
  if (verdict == CrashReloads::Verdict::reload) webkit_web_view_reload(view);
  return TRUE;
}

gboolean on_enter_fullscreen(WebKitWebView*, gpointer data) {
  view_data(data)->drag.bar_shown = false;
  return FALSE;
}

gboolean on_leave_fullscreen(WebKitWebView*, gpointer data) {
  view_data(data)->probe_bar();
  return FALSE;
}

}  // namespace

void connect_page_loads(PageView& v) {
  v.signals.connect(v.web_view, "load-changed", G_CALLBACK(on_load_changed), &v);
  v.signals.connect(v.web_view, "load-failed", G_CALLBACK(on_load_failed), &v);
  v.signals.connect(v.web_view, "resource-load-started", G_CALLBACK(on_resource_load_started), &v);
  v.signals.connect(v.web_view, "notify::uri", G_CALLBACK(on_uri_changed), &v);
  v.signals.connect(v.web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &v);
  v.signals.connect(v.web_view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), &v);
  v.signals.connect(v.web_view, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), &v);
}

}  // namespace shell::gtk
