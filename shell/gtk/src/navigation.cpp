// Where the page may go: the navigation, new-window and response policy.

#include "view.hpp"

namespace shell::gtk {

namespace {

PageView* view_data(gpointer data) {
  return static_cast<PageView*>(data);
}

bool engine_scheme(const std::string& scheme) {
  for (const char* s : {"http", "https", "about", "data", "blob", "file", kPackagedScheme}) {
    if (scheme == s) return true;
  }
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* v = view_data(data);
  auto win = v->window.lock();
  if (!win) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Never a second window: the program decides what becomes of it.
      webkit_policy_decision_ignore(decision);
      auto hook = win->desc.on_new_window;
      if (hook) hook(target);
      return TRUE;
    }
    auto hook = win->desc.on_navigation;
    if (!v->loads.error_page_url.empty() && target == v->loads.error_page_url) hook = nullptr;
    if (hook) {
      auto parsed = Url::parse(target);
      if (parsed && !hook(*parsed)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // The engine loads no mail or other program's addresses: as a browser
    // does, such a link goes to the desktop's handler and the page stays.
    auto parsed = Url::parse(target);
    if (parsed && !engine_scheme(parsed->scheme())) {
      webkit_policy_decision_ignore(decision);
      if (auto core = v->core(); core && core->opens_links()) {
        App a = core->app();
        if (a.valid()) (void)a.open_url(target);
      }
      return TRUE;
    }
    v->loads.pending_url = target;
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A page of a kind the engine cannot show is saved, as a browser does.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;  // the engine's own choice
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* v = view_data(data);
  auto win = v->window.lock();
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (win && win->desc.on_new_window) {
    auto hook = win->desc.on_new_window;
    hook(uri && *uri ? uri : "about:blank");
  }
  return nullptr;
}

}  // namespace

void connect_navigation(PageView& v) {
  g_signal_connect(v.web_view, "decide-policy", G_CALLBACK(on_decide_policy), &v);
  g_signal_connect(v.web_view, "create", G_CALLBACK(on_create), &v);
}

}  // namespace shell::gtk
