// Where the page may go: the navigation, new-window and response policy.

#include "view.hpp"

namespace shell::gtk {

namespace {

// Answers WebKit's questions about where a page may go and what to do with the reply.
// on_decide_policy settles link and new-window requests before anything loads, then sees the main
// frame's response as a last checkpoint. Scripts that open windows arrive through on_create
// instead, and both routes report to the same on_new_window hook without a second view being made.
// navigation_allowed puts a target to the window's on_navigation hook.
PageView* view_data(gpointer data) {
  return static_cast<PageView*>(data);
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
    bool user_gesture = action && webkit_navigation_action_is_user_gesture(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Never a second window: the program decides what becomes of it.
      webkit_policy_decision_ignore(decision);
      auto hook = win->desc.on_new_window;
      if (hook) hook(new_window_report(NewWindowRoute::policy, uri, user_gesture));
      return TRUE;
    }
    std::string target = uri ? uri : "";
    auto core = v->core();
    switch (decide_navigation({target, user_gesture, core && core->opens_links(), win->desc.reserved_path})) {
      case NavigationVerdict::use:
        webkit_policy_decision_use(decision);
        break;
      case NavigationVerdict::ignore:
        webkit_policy_decision_ignore(decision);
        break;
      case NavigationVerdict::hand_to_desktop: {
        webkit_policy_decision_ignore(decision);
        App a = core->app();
        if (a.valid()) best_effort(a.open_url(target));
        break;
      }
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      // The last moment before the main frame shows the page: a load the
      // hook refused ends here.
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      v->main_frame_load_named(uri ? uri : "");
      if (v->loads.refused()) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // A page of a kind the engine cannot show is saved, as a browser does.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
    }
  }
  return FALSE;  // the engine's own choice
}

// A script's window.open(): the other route of new_window_report.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* v = view_data(data);
  auto win = v->window.lock();
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (win && win->desc.on_new_window) {
    auto hook = win->desc.on_new_window;
    hook(new_window_report(NewWindowRoute::create, uri,
                           action && webkit_navigation_action_is_user_gesture(action)));
  }
  // Returning null tells WebKit that no view was made, so the script's window.open() gets no
  // window, whether or not a hook was there to hear of it.
  return nullptr;
}

}  // namespace

bool navigation_allowed(PageView& v, const std::string& target) {
  auto win = v.window.lock();
  // A window without a hook, or a view whose window is gone, sets no limit. The hook takes a
  // parsed Url, so it is asked only about targets that parse; for others the answer is true.
  if (!win || !win->desc.on_navigation) return true;
  auto hook = win->desc.on_navigation;
  auto parsed = Url::parse(target);
  return !parsed || hook(*parsed);
}

void connect_navigation(PageView& v) {
  // The handlers get a bare pointer to the view, so they must be disconnected before it goes;
  // connecting through v.signals keeps track of them for that.
  v.signals.connect(v.web_view, "decide-policy", G_CALLBACK(on_decide_policy), &v);
  v.signals.connect(v.web_view, "create", G_CALLBACK(on_create), &v);
}

}  // namespace shell::gtk
