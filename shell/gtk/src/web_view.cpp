// The web view: its operations, the first-frame hold, the bar probe, page
// loads, crash reload and full screen.

#include "view.hpp"

namespace shell::gtk {

namespace {

GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

}  // namespace

WebKitWebView* new_web_view(Core& core, const WindowDesc& desc) {
  WebKitWebContext* context = core.context_for(desc.data_directory);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& script : desc.init_scripts) {
    WebKitUserScript* s = webkit_user_script_new(
        script.source.c_str(),
        script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }
  WebKitSettings* settings = webkit_settings_new();
  if (!desc.user_agent.empty()) webkit_settings_set_user_agent(settings, desc.user_agent.c_str());
  // Every pop-up reaches the program's new-window hook, not only those of
  // a click: the program decides where it goes.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // One flat web app: software painting shows it the same, and without GL
  // compositing the web process needs about half the memory and idles quieter.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* webview =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                   content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  return webview;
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
  struct Pending {
    std::weak_ptr<PageView> view;
    std::function<void(PageView&, bool)> answer;
  };
  webkit_web_view_call_async_javascript_function(
      web_view, body, -1, args, "veltro-shell", nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer d) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(d));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        g_clear_error(&error);
        if (!value) return;
        bool truth = jsc_value_to_boolean(value);
        g_object_unref(value);
        if (auto self = pending->view.lock()) pending->answer(*self, truth);
      },
      new Pending{weak_from_this(), std::move(answer)});
}

// Two animation frames have passed once the page has been drawn.
void PageView::wait_for_first_frame() {
  ask_page(
      "return await new Promise(function (done) {"
      "  requestAnimationFrame(function () { requestAnimationFrame(function () { done(true); }); });"
      "});",
      nullptr, [](PageView& v, bool) {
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
      g_variant_dict_end(&args), [serial = loads.serial](PageView& v, bool shown) {
        if (v.loads.serial == serial) v.drag.bar_shown = shown;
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
  std::lock_guard lock(windows_mu);
  for (const auto& w : windows) {
    if (w->view && w->view->web_view == view) return w->view;
  }
  return nullptr;
}

void PageView::main_frame_load_named(const std::string& url) {
  if (!loads.unnamed) return;
  loads.unnamed = false;
  if (!navigation_allowed(*this, url)) {
    loads.refused = true;
    return;
  }
  set_url(url.c_str());
  auto core = core_.lock();
  if (!core) return;
  loads.announced = true;
  core->dispatch_page_load(shared_from_this(), PageLoadEvent{url, PageLoadPhase::started});
}

namespace {

PageView* view_data(gpointer data) {
  return static_cast<PageView*>(data);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto self = view_data(data)->shared_from_this();
  auto core = self->core();
  if (!core) return;
  auto& loads = self->loads;
  const char* uri = webkit_web_view_get_uri(view);
  switch (load_event) {
    case WEBKIT_LOAD_STARTED: {
      ++loads.serial;
      self->drag.bar_shown = false;
      loads.refused = false;
      loads.announced = false;
      // The engine's error page starts at the failed address, and is
      // presentation, not a navigation of the page's.
      bool error_page = !loads.error_page_url.empty() && uri && loads.error_page_url == uri;
      loads.error_page_url.clear();
      loads.in_error_page = error_page;
      loads.unnamed = !error_page;
      if (error_page) self->set_url(uri);
      break;
    }
    case WEBKIT_LOAD_COMMITTED:
      // A load with no request of its own (a page from the back-forward
      // cache, about:blank) is named at the latest here.
      self->main_frame_load_named(uri ? uri : "");
      if (loads.refused) {
        webkit_web_view_stop_loading(view);
        break;
      }
      self->set_url(uri);
      self->hold.drawn = false;
      self->probe_bar();
      break;
    case WEBKIT_LOAD_FINISHED: {
      self->main_frame_load_named(uri ? uri : "");
      if (loads.in_error_page || !loads.announced) {
        loads.in_error_page = false;
        loads.failed_url.clear();
        break;
      }
      loads.announced = false;
      std::string finished = loads.failed_url.empty() ? (uri ? uri : "") : loads.failed_url;
      loads.failed_url.clear();
      core->dispatch_page_load(self, PageLoadEvent{finished, PageLoadPhase::finished});
      break;
    }
    default:
      break;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* v = view_data(data);
  auto& loads = v->loads;
  v->main_frame_load_named(failing_uri ? failing_uri : "");
  loads.failed_url = failing_uri ? failing_uri : "";
  // A load the navigation hook refused shows nothing, not even an error.
  if (loads.refused) return TRUE;
  // The engine shows its error page unless the load was cancelled, became a
  // download or is left to a plug-in.
  bool quiet = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
               g_error_matches(error, WEBKIT_POLICY_ERROR,
                               WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
               g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  loads.error_page_url = quiet ? std::string() : loads.failed_url;
  return FALSE;
}

// The main frame's main resource: the engine's own word that this request
// is the top-level page's, which it gives for no frame's.
void on_main_resource_sent_request(WebKitWebResource* resource, WebKitURIRequest* request,
                                   WebKitURIResponse* redirected_response, gpointer data) {
  auto* v = view_data(data);
  if (!redirected_response || !v->web_view || v->loads.refused) return;
  if (resource != webkit_web_view_get_main_resource(v->web_view)) return;
  // A server's redirect is a navigation of its own, as the engine asks of it.
  const char* uri = webkit_uri_request_get_uri(request);
  if (!navigation_allowed(*v, uri ? uri : "")) v->loads.refused = true;
}

void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              gpointer data) {
  if (resource != webkit_web_view_get_main_resource(view)) return;
  auto* v = view_data(data);
  g_signal_connect(resource, "sent-request", G_CALLBACK(on_main_resource_sent_request), v);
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
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  if (auto core = v->core())
    core->diagnostic(std::string("[shell] web process ") + why + ": reloading the page");
  webkit_web_view_reload(view);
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
  g_signal_connect(v.web_view, "load-changed", G_CALLBACK(on_load_changed), &v);
  g_signal_connect(v.web_view, "load-failed", G_CALLBACK(on_load_failed), &v);
  g_signal_connect(v.web_view, "resource-load-started", G_CALLBACK(on_resource_load_started), &v);
  g_signal_connect(v.web_view, "notify::uri", G_CALLBACK(on_uri_changed), &v);
  g_signal_connect(v.web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &v);
  g_signal_connect(v.web_view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), &v);
  g_signal_connect(v.web_view, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), &v);
}

}  // namespace shell::gtk
