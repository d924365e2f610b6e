// Cookies: listing, deleting and clearing them, and the native cookie steps
// that restore a saved session into the engine.

#include <cmath>

#include "glib_handles.hpp"
#include "view.hpp"

namespace shell::gtk {

namespace {

constexpr SameSiteNames<SoupSameSitePolicy> kSameSite{
    SOUP_SAME_SITE_POLICY_NONE, SOUP_SAME_SITE_POLICY_STRICT, SOUP_SAME_SITE_POLICY_LAX};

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
  c.same_site = kSameSite.read(soup_cookie_get_same_site_policy(sc));
  return c;
}

}  // namespace

namespace {

// The result is borrowed from the data manager and must not be released by the caller.
WebKitCookieManager* cookie_manager_of(WebKitWebView* view) {
  WebKitWebsiteDataManager* dm = webkit_web_view_get_website_data_manager(view);
  return dm ? webkit_website_data_manager_get_cookie_manager(dm) : nullptr;
}

// Shared, so that both the job and the reply callback that outlives it can hold the one sender.
template <class T>
using SenderPtr = std::shared_ptr<OneShotSender<Result<T>>>;

// The same cookie in the store: the engine may write the domain with or
// without its leading dot.
bool same_cookie(const Cookie& stored, const Cookie& wanted) {
  // Turns ".example.com" and "example.com" into the same text, and an unset domain into an empty
  // one. The view points into the caller's string, so nothing is copied.
  auto bare = [](const std::optional<std::string>& d) {
    std::string_view v = d ? std::string_view(*d) : std::string_view();
    while (v.starts_with('.')) v.remove_prefix(1);
    return v;
  };
  // Expiry and flags are not compared: a stored cookie that differs only in those still counts as
  // the same.
  return stored.name == wanted.name && stored.value == wanted.value && stored.path == wanted.path &&
         bare(stored.domain) == bare(wanted.domain);
}

// Copies each entry and leaves the list to its owner. A null list is an empty one and gives an
// empty vector.
std::vector<Cookie> from_soup_list(GList* list) {
  std::vector<Cookie> out;
  for (GList* l = list; l; l = l->next) out.push_back(from_soup(static_cast<SoupCookie*>(l->data)));
  return out;
}

}  // namespace

// Asks the engine for its cookies and answers through the sender when the reply arrives. A missing
// manager and a failed listing both come back as errors, so an empty vector really means that no
// cookies were listed.
Result<std::vector<Cookie>> PageView::cookies() {
  using T = std::vector<Cookie>;
  return worker_call<T>("WebView::cookies", [](PageView& v, SenderPtr<T> sender) {
    WebKitCookieManager* cm = cookie_manager_of(v.web_view);
    if (!cm) return sender->send(Error{"no cookie manager"});
    auto reply = on_reply([sender](GObject* source, GAsyncResult* res) {
      OwnedError error;
      CookieList list(
          webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, error.out()));
      if (error) return sender->send(Error{error.message()});
      sender->send(from_soup_list(list.get()));
    });
    webkit_cookie_manager_get_all_cookies(cm, nullptr, reply.callback, reply.data);
  });
}

// Without a core there is no count, which is reported as nullopt and not as 0.
std::optional<std::uint64_t> PageView::cookie_changes() {
  auto core = core_.lock();
  if (!core) return std::nullopt;
  return core->cookie_changes.load();
}

// Shared reply for the deletions that delete_listed starts. Each one counts pending down, and the
// last takes the job back, answers and frees it. With three copies, pending goes 3, 2, 1, 0 and
// only the third reply answers.
void cookie_copy_deleted(GObject* source, GAsyncResult* res, gpointer data) {
  auto* job = static_cast<CookieDeletion*>(data);
  OwnedError error;
  webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), res, error.out());
  // Only the first failure is kept. The remaining replies are still awaited, because they use the
  // same job.
  if (error && job->failure.empty()) job->failure = error.message();
  if (--job->pending > 0) return;
  std::unique_ptr<CookieDeletion> owned(job);
  if (!owned->failure.empty()) return owned->sender->send(Error{owned->failure});
  owned->sender->send(true);
}

namespace {

// Second step of delete_cookie: picks the matching cookies from the full list and starts one
// deletion for each. The job is still owned here, so the early returns free it.
void delete_listed(std::unique_ptr<CookieDeletion> job, GObject* source, GAsyncResult* res) {
  OwnedError error;
  CookieList list(
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, error.out()));
  if (error) return job->sender->send(Error{error.message()});
  std::vector<SoupCookie*> matches;
  for (GList* l = list.get(); l; l = l->next) {
    auto* sc = static_cast<SoupCookie*>(l->data);
    Cookie c = from_soup(sc);
    if (c.name != job->target.name) continue;
    // A domain or path left unset in the target matches any. One that is set must equal the stored
    // text exactly, including a leading dot.
    if (job->target.domain && c.domain != job->target.domain) continue;
    if (job->target.path && c.path != job->target.path) continue;
    matches.push_back(sc);
  }
  // Deleting a cookie that is not there counts as success.
  if (matches.empty()) return job->sender->send(true);
  // One job for every copy: the last reply answers.
  job->pending = static_cast<int>(matches.size());
  // From here the replies own the job together through the raw pointer. The count was set to the
  // full number beforehand, so an early reply cannot take it for finished while others are
  // outstanding.
  auto* raw = job.release();
  for (auto* sc : matches)
    webkit_cookie_manager_delete_cookie(raw->manager, sc, nullptr, &cookie_copy_deleted, raw);
}

}  // namespace

// Lists the store first, because name, domain and path may fit several stored cookies and the
// engine deletes one given cookie at a time. The bool carries no information beyond completion;
// failures travel as errors.
Result<void> PageView::delete_cookie(const Cookie& cookie) {
  auto r = worker_call<bool>("WebView::delete_cookie", [cookie](PageView& v, SenderPtr<bool> sender) {
    WebKitCookieManager* cm = cookie_manager_of(v.web_view);
    if (!cm) return sender->send(Error{"no cookie manager"});
    auto reply = on_reply(
        [job = std::make_unique<CookieDeletion>(CookieDeletion{sender, cm, cookie, 0, {}})](
            GObject* source, GAsyncResult* res) mutable { delete_listed(std::move(job), source, res); });
    webkit_cookie_manager_get_all_cookies(cm, nullptr, reply.callback, reply.data);
  });
  if (!r) return r.error_value();
  return success();
}

Result<void> PageView::clear_all_browsing_data() {
  auto r = worker_call<bool>("WebView::clear_all_browsing_data", [](PageView& v, SenderPtr<bool> sender) {
    WebKitWebsiteDataManager* dm = webkit_web_view_get_website_data_manager(v.web_view);
    if (!dm) return sender->send(Error{"no website data manager"});
    auto reply = on_reply([sender](GObject* source, GAsyncResult* res) {
      OwnedError error;
      if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), res, error.out())) {
        return sender->send(Error{error.message()});
      }
      sender->send(true);
    });
    // A time span of 0 puts no limit on age, so data of every kind is cleared however old it is.
    webkit_website_data_manager_clear(dm, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, reply.callback, reply.data);
  });
  if (!r) return r.error_value();
  return success();
}

// ------------------------------------------------------- native cookie steps

namespace {

class EngineCookie final : public NativeCookie {
 public:
  explicit EngineCookie(SoupCookiePtr c) : c_(std::move(c)) {}

  Result<void> set_expires(double unix_seconds) override {
    if (!std::isfinite(unix_seconds)) return Error{"expiry is not a number"};
    if (unix_seconds < 0) {
      soup_cookie_set_expires(c_.get(), nullptr);  // a session cookie
      return success();
    }
    g_autoptr(GDateTime) when = g_date_time_new_from_unix_utc(static_cast<gint64>(unix_seconds));
    if (!when) return Error{"expiry out of range"};
    soup_cookie_set_expires(c_.get(), when);
    return success();
  }
  Result<void> set_http_only(bool value) override {
    soup_cookie_set_http_only(c_.get(), value);
    return success();
  }
  Result<void> set_secure(bool value) override {
    soup_cookie_set_secure(c_.get(), value);
    return success();
  }
  Result<void> set_same_site(SameSite value) override {
    soup_cookie_set_same_site_policy(c_.get(), kSameSite.write(value));
    return success();
  }
  SoupCookie* cookie() { return c_.get(); }

 private:
  SoupCookiePtr c_;
};

// Answers whether the store holds `wanted`.
void read_back(WebKitCookieManager* cm, Cookie wanted, std::function<void(Result<void>)> answer) {
  auto reply =
      on_reply([wanted = std::move(wanted), answer = std::move(answer)](GObject* source, GAsyncResult* res) {
        OwnedError error;
        CookieList list(
            webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, error.out()));
        if (error) return answer(Error{"cannot read the store back: " + error.message()});
        // Compared with same_cookie, so the engine's choice of a leading dot in the domain does
        // not look like a lost cookie. An older cookie of the same name with a different value
        // does not match.
        for (const auto& stored : from_soup_list(list.get())) {
          if (same_cookie(stored, wanted)) return answer(success());
        }
        answer(Error{"the engine did not keep the cookie"});
      });
  webkit_cookie_manager_get_all_cookies(cm, nullptr, reply.callback, reply.data);
}

// Creates cookies and puts them into the engine's store. It keeps the core weakly, only to report
// refusals, and borrows the WebKit manager.
class EngineCookieManager final : public NativeCookieManager {
 public:
  EngineCookieManager(std::weak_ptr<Core> core, WebKitCookieManager* cm) : core_(std::move(core)), cm_(cm) {}

  Result<std::unique_ptr<NativeCookie>> create_cookie(const std::string& name, const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override {
    if (name.empty()) return Error{"a cookie needs a name"};
    if (domain.empty()) return Error{"a cookie needs a domain"};
    // A max age of -1 makes it a session cookie until set_expires gives it a date. An empty path
    // becomes "/".
    SoupCookiePtr c(
        soup_cookie_new(name.c_str(), value.c_str(), domain.c_str(), path.empty() ? "/" : path.c_str(), -1));
    if (!c) return Error{"the engine refused the cookie"};
    return std::unique_ptr<NativeCookie>(std::make_unique<EngineCookie>(std::move(c)));
  }

  // Without waiting: a refusal is reported when the engine answers.
  Result<void> add_or_update_cookie(NativeCookie& cookie) override {
    // The name is copied because the cookie object may be gone by the time the engine answers.
    std::string name = soup_cookie_get_name(static_cast<EngineCookie&>(cookie).cookie());
    add_or_update_cookie_answered(cookie, [weak = core_, name](Result<void> r) {
      if (r) return;
      if (auto core = weak.lock()) core->diagnostic("[shell] cookie " + name + " refused: " + r.error());
    });
    // Says only that the request was made, since the answer is not yet known.
    return success();
  }

  // The engine answers once the cookie has reached its store, without saying
  // whether the store kept it (it drops a cookie for a public suffix, say):
  // the store is asked.
  void add_or_update_cookie_answered(NativeCookie& cookie,
                                     std::function<void(Result<void>)> answer) override {
    // The cast is unchecked, so the cookie must be one made by create_cookie.
    SoupCookie* sc = static_cast<EngineCookie&>(cookie).cookie();
    // The reply carries its own copy of the cookie's fields, taken before the call, to compare
    // with the store later.
    auto reply = on_reply(
        [wanted = from_soup(sc), answer = std::move(answer)](GObject* source, GAsyncResult* res) mutable {
          // Taken from the reply's source and not from cm_, because this object may already have
          // been destroyed when the engine answers.
          auto* cm = WEBKIT_COOKIE_MANAGER(source);
          OwnedError error;
          if (!webkit_cookie_manager_add_cookie_finish(cm, res, error.out()))
            return answer(Error{error.message()});
          read_back(cm, std::move(wanted), std::move(answer));
        });
    webkit_cookie_manager_add_cookie(cm_, sc, nullptr, reply.callback, reply.data);
  }

 private:
  std::weak_ptr<Core> core_;
  WebKitCookieManager* cm_;
};

// A short-lived view of the page's engine, created for one with_native job. Its calls return an
// error if the web view is already gone, so a job can stop at the first step that fails.
class EngineView final : public NativeWebView {
 public:
  EngineView(std::weak_ptr<Core> core, WebKitWebView* view) : core_(std::move(core)), view_(view) {}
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
    // Made on first use and then reused. The caller gets a plain pointer that is valid only as
    // long as this view, so it must not be kept beyond the job.
    if (!manager_) manager_ = std::make_unique<EngineCookieManager>(core_, cm);
    return static_cast<NativeCookieManager*>(manager_.get());
  }

 private:
  std::weak_ptr<Core> core_;
  WebKitWebView* view_;
  std::unique_ptr<EngineCookieManager> manager_;
};

}  // namespace

Result<void> PageView::with_native(std::function<void(NativeWebView&)> job) {
  auto core = core_.lock();
  if (!core) return app_ended();
  auto self = shared_from_this();
  return core->post([self, job = std::move(job)] {
    EngineView native(self->core_, self->web_view);
    job(native);
  });
}

}  // namespace shell::gtk
