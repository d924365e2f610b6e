// Windows and their WebKit web views.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

Error gone() {
  return Error{"the app is gone"};
}
Error destroyed_error() {
  return Error{"the window has been destroyed"};
}

GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

SameSite from_soup_policy(SoupSameSitePolicy p) {
  switch (p) {
    case SOUP_SAME_SITE_POLICY_NONE:
      return SameSite::none;
    case SOUP_SAME_SITE_POLICY_STRICT:
      return SameSite::strict;
    default:
      return SameSite::lax;
  }
}

SoupSameSitePolicy to_soup_policy(SameSite s) {
  switch (s) {
    case SameSite::none:
      return SOUP_SAME_SITE_POLICY_NONE;
    case SameSite::strict:
      return SOUP_SAME_SITE_POLICY_STRICT;
    default:
      return SOUP_SAME_SITE_POLICY_LAX;
  }
}

Cookie from_soup(SoupCookie* sc) {
  Cookie c;
  c.name = soup_cookie_get_name(sc) ? soup_cookie_get_name(sc) : "";
  c.value = soup_cookie_get_value(sc) ? soup_cookie_get_value(sc) : "";
  if (const char* d = soup_cookie_get_domain(sc)) c.domain = d;
  if (const char* p = soup_cookie_get_path(sc)) c.path = p;
  if (GDateTime* exp = soup_cookie_get_expires(sc)) {
    c.expires = TimePoint(std::chrono::seconds(g_date_time_to_unix(exp)));
  }
  c.secure = soup_cookie_get_secure(sc) != FALSE;
  c.http_only = soup_cookie_get_http_only(sc) != FALSE;
  c.same_site = from_soup_policy(soup_cookie_get_same_site_policy(sc));
  return c;
}

}  // namespace

// Runs `f` on the native object: at once on the UI thread, else handed to
// it; nothing happens once the object is gone.
template <class Self, class F>
Result<void> on_ui_thread(const std::weak_ptr<Core>& weak, std::shared_ptr<Self> self, F f) {
  auto core = weak.lock();
  if (!core) return gone();
  if (core->on_ui()) {
    if (!self->alive()) return destroyed_error();
    f(*self);
    return success();
  }
  return core->post([self, f] {
    if (self->alive()) f(*self);
  });
}

GdkPixbuf* pixbuf_from_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// ---------------------------------------------------------------- GtkView

class GtkView final : public WebView, public std::enable_shared_from_this<GtkView> {
 public:
  GtkView(std::weak_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

  std::string label() const override { return label_; }

  Result<void> navigate(const Url& url) override {
    std::string text = url.str();
    return act([text](GtkView& v) { v.load(text); });
  }

  Result<void> eval(const std::string& script) override {
    return act([script](GtkView& v) {
      webkit_web_view_evaluate_javascript(v.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  Result<std::string> url() override {
    std::lock_guard lock(mu_);
    return url_;
  }

  Result<void> set_background_color(Rgba color) override {
    return act([color](GtkView& v) {
      GdkRGBA rgba = to_gdk(color);
      webkit_web_view_set_background_color(v.view, &rgba);
    });
  }

  Result<std::vector<Cookie>> cookies() override;
  Result<void> delete_cookie(const Cookie& cookie) override;
  Result<void> clear_all_browsing_data() override;
  Result<void> with_native(std::function<void(NativeWebView&)> job) override;

  // UI thread.
  WebKitWebView* view = nullptr;
  std::weak_ptr<GtkWin> window;
  std::optional<DragStrip> strip;
  bool bar_shown = false;
  std::uint64_t load_serial = 0;
  // The address of the navigation last let through: at the start of a load
  // the engine may still report the page being left.
  std::string pending_url;
  // A load that failed: its end is reported with its own address, and the
  // engine's error page that follows is presentation, not a page load.
  std::string failed_url;
  std::string error_page_url;
  bool in_error_page = false;
  struct Press {
    bool active = false;
    double x = 0, y = 0;            // in the view
    double root_x = 0, root_y = 0;  // on the screen
  } press;

  bool alive() const { return view != nullptr; }
  bool url_starts_packaged() {
    std::lock_guard lock(mu_);
    return url_.rfind(kPackagedOrigin, 0) == 0;
  }
  void set_url(const char* uri) {
    std::lock_guard lock(mu_);
    url_ = uri ? uri : "";
  }
  void probe_bar();

  // The engine draws nothing of the page being left while the next one
  // loads, so the packaged loading page would never be seen if the program
  // moved on before it was drawn once: such a move waits for its first
  // frame, a second at most.
  bool drawn = false;
  std::string held_url;
  guint held_timeout = 0;
  void load(const std::string& url);
  void wait_for_first_frame();
  void ask_page(const char* body, GVariant* args, std::function<void(GtkView&, bool)> answer);
  void release_held();
  std::shared_ptr<Core> core() { return core_.lock(); }

 private:
  template <class F>
  Result<void> act(F f) {
    return on_ui_thread(core_, shared_from_this(), f);
  }

  // Worker-only: starts `begin` on the UI thread and waits for what it sends.
  template <class T>
  Result<T> worker_call(const char* what,
                        std::function<void(GtkView&, std::shared_ptr<OneShotSender<Result<T>>>)> begin) {
    auto core = core_.lock();
    if (!core) return gone();
    if (core->on_ui()) return Error{std::string(what) + " waits for the UI thread: call it from a worker"};
    auto [tx, rx] = one_shot<Result<T>>(core->clock);
    auto sender = std::make_shared<OneShotSender<Result<T>>>(std::move(tx));
    auto self = shared_from_this();
    auto posted = core->post([self, sender, begin = std::move(begin)] {
      if (!self->view) {
        sender->send(destroyed_error());
        return;
      }
      begin(*self, sender);
    });
    if (!posted) return posted.error_value();
    sender.reset();
    auto answer = rx.recv_for(std::nullopt);
    if (!answer) return answer.error_value();
    return std::move(answer).value();
  }

  std::weak_ptr<Core> core_;
  std::string label_;
  std::mutex mu_;
  std::string url_;
};

namespace {

WebKitCookieManager* cookie_manager_of(WebKitWebView* view) {
  WebKitWebsiteDataManager* dm = webkit_web_view_get_website_data_manager(view);
  return dm ? webkit_website_data_manager_get_cookie_manager(dm) : nullptr;
}

template <class T>
using SenderPtr = std::shared_ptr<OneShotSender<Result<T>>>;

// An async callback's data: the sender, freed with the callback.
template <class T>
struct Pending {
  SenderPtr<T> sender;
};

}  // namespace

Result<std::vector<Cookie>> GtkView::cookies() {
  using T = std::vector<Cookie>;
  return worker_call<T>("WebView::cookies", [](GtkView& v, SenderPtr<T> sender) {
    WebKitCookieManager* cm = cookie_manager_of(v.view);
    if (!cm) return sender->send(Error{"no cookie manager"});
    webkit_cookie_manager_get_all_cookies(
        cm, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Pending<T>> p(static_cast<Pending<T>*>(data));
          GError* error = nullptr;
          GList* list =
              webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, &error);
          if (error) return p->sender->send(Error{take_error(error)});
          T out;
          for (GList* l = list; l; l = l->next) out.push_back(from_soup(static_cast<SoupCookie*>(l->data)));
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          p->sender->send(std::move(out));
        },
        new Pending<T>{sender});
  });
}

namespace {

// Deleting needs the engine's own copy (it matches on the value too), so
// the cookie is looked up first and every copy of it deleted.
struct DeleteJob {
  SenderPtr<bool> sender;
  WebKitCookieManager* manager = nullptr;
  Cookie target;
  int pending = 0;
  std::string failure;
};

void delete_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* job = static_cast<DeleteJob*>(data);
  GError* error = nullptr;
  webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), res, &error);
  if (error && job->failure.empty()) job->failure = take_error(error);
  if (error) g_clear_error(&error);
  if (--job->pending > 0) return;
  std::unique_ptr<DeleteJob> owned(job);
  if (!owned->failure.empty()) return owned->sender->send(Error{owned->failure});
  owned->sender->send(true);
}

void delete_listed(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<DeleteJob> job(static_cast<DeleteJob*>(data));
  GError* error = nullptr;
  GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, &error);
  if (error) return job->sender->send(Error{take_error(error)});
  std::vector<SoupCookie*> matches;
  for (GList* l = list; l; l = l->next) {
    auto* sc = static_cast<SoupCookie*>(l->data);
    Cookie c = from_soup(sc);
    if (c.name != job->target.name) continue;
    if (job->target.domain && c.domain != job->target.domain) continue;
    if (job->target.path && c.path != job->target.path) continue;
    matches.push_back(sc);
  }
  if (matches.empty()) {
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    return job->sender->send(true);
  }
  job->pending = static_cast<int>(matches.size());
  auto* raw = job.release();
  for (auto* sc : matches) webkit_cookie_manager_delete_cookie(raw->manager, sc, nullptr, &delete_done, raw);
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

}  // namespace

Result<void> GtkView::delete_cookie(const Cookie& cookie) {
  auto r = worker_call<bool>("WebView::delete_cookie", [cookie](GtkView& v, SenderPtr<bool> sender) {
    WebKitCookieManager* cm = cookie_manager_of(v.view);
    if (!cm) return sender->send(Error{"no cookie manager"});
    auto* job = new DeleteJob{sender, cm, cookie, 0, {}};
    webkit_cookie_manager_get_all_cookies(cm, nullptr, &delete_listed, job);
  });
  if (!r) return r.error_value();
  return success();
}

Result<void> GtkView::clear_all_browsing_data() {
  auto r = worker_call<bool>("WebView::clear_all_browsing_data", [](GtkView& v, SenderPtr<bool> sender) {
    WebKitWebsiteDataManager* dm = webkit_web_view_get_website_data_manager(v.view);
    if (!dm) return sender->send(Error{"no website data manager"});
    webkit_website_data_manager_clear(
        dm, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Pending<bool>> p(static_cast<Pending<bool>*>(data));
          GError* error = nullptr;
          if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), res, &error)) {
            return p->sender->send(Error{take_error(error)});
          }
          p->sender->send(true);
        },
        new Pending<bool>{sender});
  });
  if (!r) return r.error_value();
  return success();
}

// ------------------------------------------------------- native cookie steps

namespace {

class GtkNativeCookie final : public NativeCookie {
 public:
  explicit GtkNativeCookie(SoupCookie* c) : c_(c) {}
  ~GtkNativeCookie() override { soup_cookie_free(c_); }
  GtkNativeCookie(const GtkNativeCookie&) = delete;
  GtkNativeCookie& operator=(const GtkNativeCookie&) = delete;

  Result<void> set_expires(double unix_seconds) override {
    if (!std::isfinite(unix_seconds)) return Error{"expiry is not a number"};
    if (unix_seconds < 0) {
      soup_cookie_set_expires(c_, nullptr);  // a session cookie
      return success();
    }
    GDateTime* when = g_date_time_new_from_unix_utc(static_cast<gint64>(unix_seconds));
    if (!when) return Error{"expiry out of range"};
    soup_cookie_set_expires(c_, when);
    g_date_time_unref(when);
    return success();
  }
  Result<void> set_http_only(bool value) override {
    soup_cookie_set_http_only(c_, value);
    return success();
  }
  Result<void> set_secure(bool value) override {
    soup_cookie_set_secure(c_, value);
    return success();
  }
  Result<void> set_same_site(SameSite value) override {
    soup_cookie_set_same_site_policy(c_, to_soup_policy(value));
    return success();
  }
  SoupCookie* cookie() { return c_; }

 private:
  SoupCookie* c_;
};

class GtkNativeManager final : public NativeCookieManager {
 public:
  GtkNativeManager(std::weak_ptr<Core> core, WebKitCookieManager* cm) : core_(std::move(core)), cm_(cm) {}

  Result<std::unique_ptr<NativeCookie>> create_cookie(const std::string& name, const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override {
    if (name.empty()) return Error{"a cookie needs a name"};
    if (domain.empty()) return Error{"a cookie needs a domain"};
    SoupCookie* c =
        soup_cookie_new(name.c_str(), value.c_str(), domain.c_str(), path.empty() ? "/" : path.c_str(), -1);
    if (!c) return Error{"the engine refused the cookie"};
    return std::unique_ptr<NativeCookie>(std::make_unique<GtkNativeCookie>(c));
  }

  // The engine stores cookies asynchronously; later requests of this
  // manager (listing included) see the cookie. A refusal is reported when
  // the engine answers.
  Result<void> add_or_update_cookie(NativeCookie& cookie) override {
    auto& native = static_cast<GtkNativeCookie&>(cookie);
    struct Data {
      std::weak_ptr<Core> core;
      std::string name;
    };
    auto* data = new Data{core_, soup_cookie_get_name(native.cookie())};
    webkit_cookie_manager_add_cookie(
        cm_, native.cookie(), nullptr,
        [](GObject* source, GAsyncResult* res, gpointer d) {
          std::unique_ptr<Data> owned(static_cast<Data*>(d));
          GError* error = nullptr;
          if (webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), res, &error)) return;
          auto text = take_error(error);
          if (auto core = owned->core.lock())
            core->diagnostic("[shell] cookie " + owned->name + " refused: " + text);
        },
        data);
    return success();
  }

 private:
  std::weak_ptr<Core> core_;
  WebKitCookieManager* cm_;
};

class GtkNativeView final : public NativeWebView {
 public:
  GtkNativeView(std::weak_ptr<Core> core, WebKitWebView* view) : core_(std::move(core)), view_(view) {}
  Result<void> core() override {
    if (!view_) return destroyed_error();
    return success();
  }
  Result<void> cookie_interface() override {
    if (!view_ || !webkit_web_view_get_website_data_manager(view_)) return Error{"no website data manager"};
    return success();
  }
  Result<NativeCookieManager*> cookie_manager() override {
    if (!view_) return destroyed_error();
    WebKitCookieManager* cm = cookie_manager_of(view_);
    if (!cm) return Error{"no cookie manager"};
    if (!manager_) manager_ = std::make_unique<GtkNativeManager>(core_, cm);
    return static_cast<NativeCookieManager*>(manager_.get());
  }

 private:
  std::weak_ptr<Core> core_;
  WebKitWebView* view_;
  std::unique_ptr<GtkNativeManager> manager_;
};

}  // namespace

Result<void> GtkView::with_native(std::function<void(NativeWebView&)> job) {
  auto core = core_.lock();
  if (!core) return gone();
  auto self = shared_from_this();
  return core->post([self, job = std::move(job)] {
    GtkNativeView native(self->core_, self->view);
    job(native);
  });
}

void GtkView::load(const std::string& url) {
  bool packaged = url_starts_packaged();
  if (!packaged || drawn || !gtk_widget_get_mapped(GTK_WIDGET(view))) {
    webkit_web_view_load_uri(view, url.c_str());
    return;
  }
  held_url = url;
  if (held_timeout == 0) {
    held_timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 1000,
        [](gpointer d) -> gboolean {
          auto self = static_cast<std::weak_ptr<GtkView>*>(d)->lock();
          if (self) {
            self->held_timeout = 0;
            self->release_held();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<GtkView>(weak_from_this()),
        [](gpointer d) { delete static_cast<std::weak_ptr<GtkView>*>(d); });
  }
  wait_for_first_frame();
}

void GtkView::release_held() {
  if (held_timeout != 0) {
    g_source_remove(held_timeout);
    held_timeout = 0;
  }
  if (held_url.empty() || !view) return;
  std::string url = std::move(held_url);
  held_url.clear();
  webkit_web_view_load_uri(view, url.c_str());
}

// Runs an async function in a script world of our own, so that the page's
// scripts cannot answer for it; `answer` gets its truth value while the view
// lives. A page that goes away first never answers.
void GtkView::ask_page(const char* body, GVariant* args, std::function<void(GtkView&, bool)> answer) {
  if (!view) return;
  struct Pending {
    std::weak_ptr<GtkView> view;
    std::function<void(GtkView&, bool)> answer;
  };
  webkit_web_view_call_async_javascript_function(
      view, body, -1, args, "veltro-shell", nullptr, nullptr,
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
void GtkView::wait_for_first_frame() {
  ask_page(
      "return await new Promise(function (done) {"
      "  requestAnimationFrame(function () { requestAnimationFrame(function () { done(true); }); });"
      "});",
      nullptr, [](GtkView& v, bool) {
        v.drawn = true;
        v.release_held();
      });
}

// The page's title bar is there once the document has been parsed.
void GtkView::probe_bar() {
  bar_shown = false;
  if (!strip || !view || strip->element.empty()) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "selector", "s", strip->element.c_str());
  ask_page(
      "return await new Promise(function (done) {"
      "  var check = function () { done(!!document.querySelector(selector)); };"
      "  if (document.readyState === 'loading') {"
      "    document.addEventListener('DOMContentLoaded', function () { setTimeout(check, 0); }, {once: "
      "true});"
      "  } else { check(); }"
      "});",
      g_variant_dict_end(&args), [serial = load_serial](GtkView& v, bool shown) {
        if (v.load_serial == serial) v.bar_shown = shown;
      });
}

// ---------------------------------------------------------------- GtkWin

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(std::weak_ptr<Core> core, WindowDesc d)
      : desc(std::move(d)), core_(std::move(core)), label_(desc.label), native_(*this) {}

  std::string label() const override { return label_; }

  Result<void> show() override {
    return act([](GtkWin& w) { gtk_widget_show(w.widget); });
  }
  Result<void> hide() override {
    return act([](GtkWin& w) { gtk_widget_hide(w.widget); });
  }
  Result<void> minimize() override {
    return act([](GtkWin& w) { gtk_window_iconify(GTK_WINDOW(w.widget)); });
  }
  Result<void> unminimize() override {
    return act([](GtkWin& w) { gtk_window_deiconify(GTK_WINDOW(w.widget)); });
  }
  Result<void> maximize() override {
    return act([](GtkWin& w) { gtk_window_maximize(GTK_WINDOW(w.widget)); });
  }
  Result<void> unmaximize() override {
    return act([](GtkWin& w) { gtk_window_unmaximize(GTK_WINDOW(w.widget)); });
  }
  Result<bool> is_maximized() override {
    return query([](GtkWin& w) { return gtk_window_is_maximized(GTK_WINDOW(w.widget)) != FALSE; });
  }
  Result<bool> is_visible() override {
    return query([](GtkWin& w) { return gtk_widget_get_visible(w.widget) != FALSE; });
  }
  Result<void> set_focus() override {
    return act([](GtkWin& w) { gtk_window_present(GTK_WINDOW(w.widget)); });
  }
  Result<void> set_always_on_top(bool on) override {
    return act([on](GtkWin& w) { gtk_window_set_keep_above(GTK_WINDOW(w.widget), on); });
  }
  Result<void> set_decorations(bool on) override {
    return act([on](GtkWin& w) {
      w.decorations = on;
      w.apply_frame();
    });
  }
  Result<void> set_shadow(bool on) override {
    return act([on](GtkWin& w) {
      w.shadow = on;
      w.apply_frame();
    });
  }
  Result<void> set_background_color(Rgba color) override {
    return act([color](GtkWin& w) {
      if (!w.css) {
        w.css = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(w.widget), GTK_STYLE_PROVIDER(w.css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      }
      std::string rule = "window { background-color: rgba(" + std::to_string(color.r) + "," +
                         std::to_string(color.g) + "," + std::to_string(color.b) + "," +
                         std::to_string(color.a / 255.0) + "); }";
      gtk_css_provider_load_from_data(w.css, rule.c_str(), -1, nullptr);
    });
  }
  Result<void> destroy() override {
    return act([](GtkWin& w) { gtk_widget_destroy(w.widget); });
  }

  std::shared_ptr<WebView> webview() override { return view; }

  NativeWindow* native() override {
    auto core = core_.lock();
    if (!core || !core->on_ui() || !widget) return nullptr;
    return &native_;
  }

  // UI thread.
  GtkWidget* widget = nullptr;
  GtkWidget* titlebar = nullptr;
  GtkCssProvider* css = nullptr;
  WindowDesc desc;
  std::shared_ptr<GtkView> view;
  bool decorations = true;
  bool shadow = true;
  bool minimised = false;
  bool layered = false;

  // Frameless with a shadow is GTK's client-side frame with no title bar
  // in it: the shadow and the resize edges stay, the title bar is the page's.
  void apply_frame() {
    GtkWindow* w = GTK_WINDOW(widget);
    if (decorations) {
      gtk_window_set_titlebar(w, nullptr);
      titlebar = nullptr;
      gtk_window_set_decorated(w, TRUE);
    } else if (shadow) {
      if (!titlebar) {
        titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_window_set_titlebar(w, titlebar);  // never shown: it takes no room
      }
      gtk_window_set_decorated(w, TRUE);
    } else {
      gtk_window_set_decorated(w, FALSE);
    }
  }

  std::shared_ptr<Core> core() { return core_.lock(); }
  bool alive() const { return widget != nullptr; }

 private:
  class Native final : public NativeWindow {
   public:
    explicit Native(GtkWin& w) : w_(w) {}
    bool is_minimised() override { return w_.widget && w_.minimised; }
    void restore() override {
      if (w_.widget) gtk_window_deiconify(GTK_WINDOW(w_.widget));
    }
    void show() override {
      if (w_.widget) gtk_widget_show(w_.widget);
    }
    void hide() override {
      if (w_.widget) gtk_widget_hide(w_.widget);
    }
    void bring_to_front() override {
      if (w_.widget) gtk_window_present(GTK_WINDOW(w_.widget));
    }
    // Per-window alpha is the window's opacity (it shows where a compositor runs).
    bool layered() override { return w_.layered; }
    void set_layered(bool on) override {
      w_.layered = on;
      if (!on && w_.widget) gtk_widget_set_opacity(w_.widget, 1.0);
    }
    void refresh_frame() override {
      if (w_.widget) gtk_widget_queue_draw(w_.widget);
    }
    bool set_alpha(std::uint8_t alpha) override {
      if (!w_.widget || !w_.layered) return false;
      gtk_widget_set_opacity(w_.widget, alpha / 255.0);
      return true;
    }

   private:
    GtkWin& w_;
  };

  template <class F>
  Result<void> act(F f) {
    return on_ui_thread(core_, shared_from_this(), f);
  }

  template <class F>
  Result<bool> query(F f) {
    auto core = core_.lock();
    if (!core) return gone();
    auto self = shared_from_this();
    return core->ask<bool>([self, f]() -> Result<bool> {
      if (!self->widget) return destroyed_error();
      return f(*self);
    });
  }

  std::weak_ptr<Core> core_;
  std::string label_;
  Native native_;
};

// ---------------------------------------------------------------- signals

namespace {

GtkWin* win_of(gpointer data) {
  return static_cast<GtkWin*>(data);
}
GtkView* view_data(gpointer data) {
  return static_cast<GtkView*>(data);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto self = win_of(data)->shared_from_this();
  auto core = self->core();
  if (!core) return FALSE;
  WindowEvent event{WindowEvent::Kind::close_requested};
  core->dispatch_window_event(self, event);
  return event.close_prevented ? TRUE : FALSE;
}

void forget_window(Core& core, GtkWin& w) {
  std::lock_guard lock(core.windows_mu);
  std::erase_if(core.windows, [&](const std::shared_ptr<GtkWin>& x) { return x.get() == &w; });
}

void on_destroy(GtkWidget*, gpointer data) {
  auto self = win_of(data)->shared_from_this();
  auto core = self->core();
  bool live = false;
  if (core) {
    std::lock_guard lock(core->queue_mu);
    live = core->accepting;
  }
  self->widget = nullptr;
  if (self->view) {
    self->view->view = nullptr;
    self->view->strip.reset();
  }
  if (core && live) {
    WindowEvent event{WindowEvent::Kind::destroyed};
    core->dispatch_window_event(self, event);
  }
  // The hooks hold app handles.
  self->desc.on_page_load = nullptr;
  self->desc.on_navigation = nullptr;
  self->desc.on_new_window = nullptr;
  self->desc.on_download = nullptr;
  if (core) forget_window(*core, *self);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  auto self = win_of(data)->shared_from_this();
  if (auto core = self->core()) {
    WindowEvent event{WindowEvent::Kind::focus_changed, e->in != 0};
    core->dispatch_window_event(self, event);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  win_of(data)->minimised = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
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
    if (!v->error_page_url.empty() && target == v->error_page_url) hook = nullptr;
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
    v->pending_url = target;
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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto self = view_data(data)->shared_from_this();
  auto core = self->core();
  if (!core) return;
  const char* uri = webkit_web_view_get_uri(view);
  switch (load_event) {
    case WEBKIT_LOAD_STARTED: {
      ++self->load_serial;
      self->bar_shown = false;
      std::string started = self->pending_url.empty() ? (uri ? uri : "") : self->pending_url;
      self->pending_url.clear();
      self->set_url(started.c_str());
      bool error_page = !self->error_page_url.empty() && started == self->error_page_url;
      self->error_page_url.clear();
      self->in_error_page = error_page;
      if (!error_page) core->dispatch_page_load(self, PageLoadEvent{started, PageLoadPhase::started});
      break;
    }
    case WEBKIT_LOAD_COMMITTED:
      self->set_url(uri);
      self->drawn = false;
      self->probe_bar();
      break;
    case WEBKIT_LOAD_FINISHED: {
      if (self->in_error_page) {
        self->in_error_page = false;
        break;
      }
      std::string finished = self->failed_url.empty() ? (uri ? uri : "") : self->failed_url;
      self->failed_url.clear();
      core->dispatch_page_load(self, PageLoadEvent{finished, PageLoadPhase::finished});
      break;
    }
    default:
      break;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* v = view_data(data);
  v->failed_url = failing_uri ? failing_uri : "";
  // The engine shows its error page unless the load was cancelled, became a
  // download or is left to a plug-in.
  bool quiet = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
               g_error_matches(error, WEBKIT_POLICY_ERROR,
                               WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
               g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  v->error_page_url = quiet ? std::string() : v->failed_url;
  return FALSE;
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
  view_data(data)->bar_shown = false;
  return FALSE;
}

gboolean on_leave_fullscreen(WebKitWebView*, gpointer data) {
  view_data(data)->probe_bar();
  return FALSE;
}

// The native drag of the page's title bar.
bool in_strip(GtkView& v, GtkWidget* widget, double x, double y) {
  if (!v.strip || !v.bar_shown || !v.view) return false;
  double zoom = webkit_web_view_get_zoom_level(v.view);
  double height = v.strip->height * zoom;
  double right = v.strip->right_inset * zoom;
  double width = gtk_widget_get_allocated_width(widget);
  return x >= 0 && y >= 0 && y < height && x < width - right;
}

gboolean on_button_press(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  auto* v = view_data(data);
  if (e->button != GDK_BUTTON_PRIMARY || !in_strip(*v, widget, e->x, e->y)) return FALSE;
  auto win = v->window.lock();
  if (!win || !win->widget) return FALSE;
  if (e->type == GDK_2BUTTON_PRESS) {
    v->press.active = false;
    GtkWindow* w = GTK_WINDOW(win->widget);
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return TRUE;
  }
  if (e->type == GDK_BUTTON_PRESS) v->press = {true, e->x, e->y, e->x_root, e->y_root};
  return TRUE;  // the page never sees presses on its drag strip
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
  auto* v = view_data(data);
  if (!v->press.active) return FALSE;
  if (!(e->state & GDK_BUTTON1_MASK)) {
    v->press.active = false;
    return FALSE;
  }
  // Moving only once the pointer has really moved keeps double clicks apart
  // from drags.
  if (!gtk_drag_check_threshold(widget, static_cast<int>(v->press.x), static_cast<int>(v->press.y),
                                static_cast<int>(e->x), static_cast<int>(e->y))) {
    return TRUE;
  }
  v->press.active = false;
  auto win = v->window.lock();
  if (!win || !win->widget) return TRUE;
  gtk_window_begin_move_drag(GTK_WINDOW(win->widget), GDK_BUTTON_PRIMARY, static_cast<int>(v->press.root_x),
                             static_cast<int>(v->press.root_y), e->time);
  return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* v = view_data(data);
  if (e->button != GDK_BUTTON_PRIMARY || !v->press.active) return FALSE;
  v->press.active = false;
  return TRUE;
}

// Downloads.
struct DownloadState {
  std::weak_ptr<GtkView> view;
  std::uint64_t id = 0;
  std::string url;
  fs::path destination;
  bool failed = false;
  bool cancelled = false;
  std::string error;
};

DownloadState* state_of(WebKitDownload* d) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "veltro-download"));
}

gboolean on_decide_destination(WebKitDownload* d, gchar* suggested, gpointer) {
  auto* st = state_of(d);
  auto view = st ? st->view.lock() : nullptr;
  auto win = view ? view->window.lock() : nullptr;
  auto core = view ? view->core() : nullptr;
  if (!st || !win || !core || !win->desc.on_download) {
    webkit_download_cancel(d);
    return TRUE;
  }
  fs::path dir;
  if (auto downloads = user_downloads_dir()) dir = *downloads;
  DownloadEvent event{DownloadEvent::Kind::requested,
                      st->url,
                      dir / (suggested ? suggested : ""),
                      std::nullopt,
                      false,
                      st->id};
  auto hook = win->desc.on_download;
  if (!hook(view, event)) {
    st->cancelled = true;
    webkit_download_cancel(d);
    return TRUE;
  }
  st->destination = event.destination;
  webkit_download_set_allow_overwrite(d, FALSE);
  webkit_download_set_destination(d, event.destination.c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* st = static_cast<DownloadState*>(data);
  st->failed = true;
  if (error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    st->cancelled = true;
  }
  st->error = error && error->message ? error->message : "unknown error";
}

void on_download_finished(WebKitDownload*, gpointer data) {
  auto* st = static_cast<DownloadState*>(data);
  auto view = st->view.lock();
  auto core = view ? view->core() : nullptr;
  if (core && st->failed && !st->cancelled) {
    core->diagnostic("[shell] download of " + st->url + " failed: " + st->error);
  }
  auto win = view ? view->window.lock() : nullptr;
  if (!win || !win->desc.on_download) return;
  DownloadEvent event{DownloadEvent::Kind::finished, st->url, {}, std::nullopt, !st->failed, st->id};
  if (!st->failed && !st->destination.empty()) event.path = st->destination;
  auto hook = win->desc.on_download;
  hook(view, event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* d, gpointer data) {
  auto* core = static_cast<Core*>(data);
  auto view = core->view_of(webkit_download_get_web_view(d));
  auto* st = new DownloadState;
  st->view = view;
  // UI thread only.
  static std::uint64_t downloads = 0;
  st->id = ++downloads;
  WebKitURIRequest* request = webkit_download_get_request(d);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  st->url = uri ? uri : "";
  g_object_set_data_full(G_OBJECT(d), "veltro-download", st,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(d, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(d, "failed", G_CALLBACK(on_download_failed), st);
  g_signal_connect(d, "finished", G_CALLBACK(on_download_finished), st);
}

// The packaged content, from memory.
void serve_packaged(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = path ? path : "";
  while (!key.empty() && key.front() == '/') key.erase(0, 1);
  if (key.empty()) key = "index.html";
  const auto& assets = core->spec.context.assets;
  auto it = assets.find(key);
  if (it == assets.end()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not packaged", key.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string& body = it->second;
  std::string mime = "application/octet-stream";
  auto ends = [&](const char* suffix) {
    return key.size() >= std::strlen(suffix) &&
           key.compare(key.size() - std::strlen(suffix), std::string::npos, suffix) == 0;
  };
  if (ends(".html")) mime = "text/html";
  if (ends(".png")) mime = "image/png";
  if (ends(".css")) mime = "text/css";
  if (ends(".js")) mime = "text/javascript";
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response,
                                              (mime + (ends(".html") ? "; charset=utf-8" : "")).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// ---------------------------------------------------------------- Core parts

void Core::dispatch_window_event(const std::shared_ptr<GtkWin>& window, WindowEvent& event) {
  if (!spec.on_window_event) return;
  App a = app();
  if (!a.valid()) return;
  spec.on_window_event(a, std::static_pointer_cast<Window>(window), event);
}

void Core::dispatch_page_load(const std::shared_ptr<GtkView>& view, const PageLoadEvent& event) {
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

std::shared_ptr<GtkView> Core::view_of(WebKitWebView* view) {
  std::lock_guard lock(windows_mu);
  for (const auto& w : windows) {
    if (w->view && w->view->view == view) return w->view;
  }
  return nullptr;
}

WebKitWebContext* Core::context_for(const fs::path& data_dir) {
  if (web_context) return web_context;
  fs::path dir = data_dir;
  if (dir.empty()) {
    auto base = user_data_dir();
    dir = (base ? *base : fs::current_path()) / spec.context.identifier / "webview";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", (dir / "cache").c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(dm);
  WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(dm);
  webkit_cookie_manager_set_persistent_storage(cm, (dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // As the service's pages expect of a browser: the sign-in form lives in a
  // frame of another site and sets the service's cookies from there.
  webkit_cookie_manager_set_accept_policy(cm, WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
  g_object_unref(dm);

  webkit_web_context_register_uri_scheme(web_context, kPackagedScheme, &serve_packaged, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kPackagedScheme);
  webkit_security_manager_register_uri_scheme_as_local(sm, kPackagedScheme);
  g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), this);
  return web_context;
}

Result<std::shared_ptr<Window>> create_gtk_window(const std::shared_ptr<Core>& core, WindowDesc desc) {
  {
    std::lock_guard lock(core->windows_mu);
    for (const auto& w : core->windows) {
      if (w->label() == desc.label)
        return Error{"a window with the label `" + desc.label + "` already exists"};
    }
  }
  WebKitWebContext* context = core->context_for(desc.data_directory);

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

  std::string first =
      desc.url.kind == WindowUrl::Kind::app ? std::string(kPackagedOrigin) + desc.url.value : desc.url.value;
  auto win = std::make_shared<GtkWin>(core, std::move(desc));
  auto view = std::make_shared<GtkView>(core, win->label());
  view->view = webview;
  view->window = win;
  view->strip = win->desc.drag_strip;
  view->set_url(first.c_str());
  win->view = view;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->widget = window;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, win->desc.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(win->desc.width), static_cast<int>(win->desc.height));
  gtk_window_set_resizable(w, win->desc.resizable);
  if (const auto& icon = core->spec.context.default_window_icon) {
    if (GdkPixbuf* pixbuf = pixbuf_from_png(icon->png)) {
      gtk_window_set_icon(w, pixbuf);
      g_object_unref(pixbuf);
    }
  }
  win->decorations = win->desc.decorations;
  win->shadow = win->desc.shadow;
  win->apply_frame();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
  gtk_widget_show(GTK_WIDGET(webview));

  GtkWin* wp = win.get();
  GtkView* vp = view.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), wp);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), wp);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), wp);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), wp);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), wp);
  g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), vp);
  g_signal_connect(webview, "create", G_CALLBACK(on_create), vp);
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), vp);
  g_signal_connect(webview, "load-failed", G_CALLBACK(on_load_failed), vp);
  g_signal_connect(webview, "notify::uri", G_CALLBACK(on_uri_changed), vp);
  g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), vp);
  g_signal_connect(webview, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), vp);
  g_signal_connect(webview, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), vp);
  g_signal_connect(webview, "button-press-event", G_CALLBACK(on_button_press), vp);
  g_signal_connect(webview, "button-release-event", G_CALLBACK(on_button_release), vp);
  g_signal_connect(webview, "motion-notify-event", G_CALLBACK(on_motion), vp);

  {
    std::lock_guard lock(core->windows_mu);
    core->windows.push_back(win);
  }
  webkit_web_view_load_uri(webview, first.c_str());
  if (win->desc.visible) gtk_widget_show(window);
  return std::shared_ptr<Window>(win);
}

void close_all_windows(Core& core) {
  std::vector<std::shared_ptr<GtkWin>> windows;
  {
    std::lock_guard lock(core.windows_mu);
    windows.swap(core.windows);
  }
  // The process ends after the loop. The engine's objects are left to it:
  // destroying them with replies still on their way crashes the engine.
  // What is cut here is every way back into the program.
  for (auto& w : windows) {
    if (!w->widget) continue;
    g_signal_handlers_disconnect_by_data(w->widget, w.get());
    if (w->view && w->view->view) g_signal_handlers_disconnect_by_data(w->view->view, w->view.get());
    gtk_widget_hide(w->widget);
    w->widget = nullptr;
    if (w->view) {
      w->view->view = nullptr;
      w->view->strip.reset();
    }
    w->desc.on_page_load = nullptr;
    w->desc.on_navigation = nullptr;
    w->desc.on_new_window = nullptr;
    w->desc.on_download = nullptr;
  }
  if (core.web_context) g_signal_handlers_disconnect_by_data(core.web_context, &core);
}

std::shared_ptr<Window> find_window(Core& core, const std::string& label) {
  std::lock_guard lock(core.windows_mu);
  for (const auto& w : core.windows) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> live_windows(Core& core) {
  std::lock_guard lock(core.windows_mu);
  return {core.windows.begin(), core.windows.end()};
}

}  // namespace shell::gtk
