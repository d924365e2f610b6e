// The simulated web view's cookie store: listing, deleting and clearing it, the
// native cookie steps, and the failures a test injects into each.

#include <algorithm>

#include "shared.hpp"
#include "shell/channel.hpp"

namespace shell::headless {

// Works on its own copy of the cookie. The setters change that copy alone, and nothing reaches the
// view's store until add_or_update_cookie copies it there. Each setter first asks step_failure
// under the cookie's name, so an injected failure returns with the field as it was.
class SimWebView::NativeCookieImpl final : public NativeCookie {
 public:
  NativeCookieImpl(SimWebView& v, Cookie c) : v_(v), c_(std::move(c)) {}

  Result<void> set_expires(double unix_seconds) override {
    if (auto f = v_.step_failure(CookieStep::set_expires, c_.name)) return Error{*f};
    // A negative time means no expiry, while zero is a real time. So -1 clears expires, and 0 sets
    // it to the clock's epoch.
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
  // Not owned. with_native holds a strong reference to the view while its job runs, which keeps
  // this valid for that long.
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
    // The cast is unchecked, so the cookie must be one that create_cookie made here, not another
    // implementation of NativeCookie.
    auto& impl = static_cast<NativeCookieImpl&>(cookie);
    const Cookie& c = impl.cookie();
    // step_failure locks mu_ itself, so it has to be asked before the lock below is taken.
    if (auto f = v_.step_failure(CookieStep::add_or_update, c.name)) return Error{*f};
    std::lock_guard lock(v_.mu_);
    // A rejected name still reports success, but neither store_ nor store_changes_ moves. A caller
    // finds out only by listing the cookies afterwards.
    if (std::find(v_.rejected_.begin(), v_.rejected_.end(), c.name) != v_.rejected_.end()) {
      return success();  // the engine takes it and drops it, as engines do with cookies they refuse
    }
    // Name, domain and path together identify a cookie. The same name and domain under "/" and
    // "/a" are two entries, while a new value for an existing triple overwrites it in place.
    auto same = [&](const Cookie& o) { return o.name == c.name && o.domain == c.domain && o.path == c.path; };
    auto it = std::find_if(v_.store_.begin(), v_.store_.end(), same);
    if (it != v_.store_.end()) {
      *it = c;
    } else {
      v_.store_.push_back(c);
    }
    // Counts writes, not differences: storing an identical cookie again raises it too.
    ++v_.store_changes_;
    return success();
  }

 private:
  SimWebView& v_;
};

// Lives on the stack of one with_native job and owns the manager it hands out. The first three
// steps do no work of their own beyond reporting an injected failure.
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
  Result<NativeCookieManager*> cookie_manager() override {
    if (auto f = v_.step_failure(CookieStep::cookie_manager, "")) return Error{*f};
    // Points into this object, so it must not be kept after the job returns.
    return static_cast<NativeCookieManager*>(&manager_);
  }

 private:
  SimWebView& v_;
  NativeManager manager_;
};

// Returns a copy taken under the lock, so a test can look through it while the UI thread goes on
// changing the store.
std::vector<Cookie> SimWebView::cookie_store() {
  std::lock_guard lock(mu_);
  return store_;
}
int SimWebView::browsing_data_clears() {
  std::lock_guard lock(mu_);
  return clears_;
}
int SimWebView::listings() {
  std::lock_guard lock(mu_);
  return listings_;
}
// The count rises on each put, on each accepted add or update, on a delete that removed something,
// and on each successful clear, even of an empty store.
std::optional<std::uint64_t> SimWebView::cookie_changes() {
  std::lock_guard lock(mu_);
  return store_changes_;
}

// The first match in the order of injection wins. An entry without a cookie name fits every
// cookie, so if one was added before an entry naming "a", cookie "a" gets the general error.
std::optional<std::string> SimWebView::step_failure(CookieStep step, const std::string& cookie_name) {
  std::lock_guard lock(mu_);
  for (const auto& f : step_failures_) {
    if (f.step == step && (!f.cookie_name || *f.cookie_name == cookie_name)) return f.error;
  }
  return std::nullopt;
}

// Goes straight into the store, past the injected failures and the rejected names, but still
// counts as a change.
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
  ++store_changes_;
}

void SimWebView::fail_cookie_step(CookieStep step, std::optional<std::string> error,
                                  std::optional<std::string> cookie_name) {
  std::lock_guard lock(mu_);
  // Replaces the entry with exactly the same step and cookie name, so there is at most one for
  // each pair. Without an error it just removes that entry; removing the general one leaves those
  // for named cookies in force.
  std::erase_if(step_failures_,
                [&](const StepFailure& f) { return f.step == step && f.cookie_name == cookie_name; });
  if (error) step_failures_.push_back({step, *error, cookie_name});
}

void SimWebView::reject_cookie(const std::string& name) {
  std::lock_guard lock(mu_);
  rejected_.push_back(name);
}

// Passing no error lifts the failure again.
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
  set_failure(delete_failures_, name, std::move(error));
}

void SimWebView::fail_clear(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  clear_failure_ = std::move(error);
}

// Runs a job on the UI thread and blocks the caller until it answers. A call from the UI thread
// itself is reported as a violation, since it would wait for a job that the same thread has yet to
// run.
template <class T>
Result<T> SimWebView::ask_ui(const char* what, std::function<Result<T>()> job) {
  auto sh = shared_.lock();
  if (!sh) return gone();
  if (sh->on_ui_thread()) sh->ui_violation(what);
  auto [tx, rx] = one_shot<Result<T>>(sh->clock);
  // Shared ownership lets the posted lambda be copied without copying the sender.
  auto sender = std::make_shared<OneShotSender<Result<T>>>(std::move(tx));
  auto posted = sh->post([sender, job = std::move(job)] { sender->send(job()); });
  if (!posted) return posted.error_value();
  // Leaves the queued job as the owner of the sender. If the job is dropped without running, the
  // sender goes with it instead of being kept alive by this waiting call.
  sender.reset();
  auto answer = rx.recv_for(std::nullopt);
  // There are two layers of failure: this one means that no answer came, while the value returned
  // below is the job's own Result and may hold an error too.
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
    // Counted after the failure check, so failed listings are left out.
    ++listings_;
    return store_;
  });
  // The wait comes after the listing, on the caller's thread and without the lock. The result is
  // therefore a snapshot from before the delay, and a cookie set meanwhile is missing from it. A
  // failed listing is delayed as well.
  if (delay) {
    if (auto sh = shared_.lock()) sh->clock->sleep_for(*delay);
  }
  return listed;
}

Result<void> SimWebView::delete_cookie(const Cookie& cookie) {
  auto r = ask_ui<bool>("WebView::delete_cookie", [this, cookie]() -> Result<bool> {
    std::lock_guard lock(mu_);
    if (auto it = delete_failures_.find(cookie.name); it != delete_failures_.end()) return Error{it->second};
    // Deleting a cookie that isn't there succeeds, but isn't counted as a change.
    if (std::erase_if(store_, [&](const Cookie& o) {
          return o.name == cookie.name && o.domain == cookie.domain && o.path == cookie.path;
        }) > 0) {
      ++store_changes_;
    }
    // The value carries no meaning; the bool gives ask_ui a type to return where there is only
    // success or failure.
    return true;
  });
  if (!r) return r.error_value();
  return success();
}

Result<void> SimWebView::clear_all_browsing_data() {
  auto r = ask_ui<bool>("WebView::clear_all_browsing_data", [this]() -> Result<bool> {
    std::lock_guard lock(mu_);
    // Checked before anything is touched, so a failed clear leaves the cookies and both counters
    // alone.
    if (clear_failure_) return Error{*clear_failure_};
    store_.clear();
    ++store_changes_;
    ++clears_;
    return true;
  });
  if (!r) return r.error_value();
  return success();
}

// Returns once the job is queued. Success says nothing about how the job went, or whether it ran
// at all.
Result<void> SimWebView::with_native(std::function<void(NativeWebView&)> job) {
  auto sh = shared_.lock();
  if (!sh) return gone();
  auto window = window_.lock();
  if (!window) return Error{"the window has been destroyed"};
  // A weak reference, so a waiting job doesn't keep the view alive. If the view has gone by then,
  // the job is skipped without an error.
  std::weak_ptr<SimWebView> weak = std::static_pointer_cast<SimWebView>(window->webview());
  return sh->post([weak, job = std::move(job)] {
    auto self = weak.lock();
    if (!self) return;
    Native native(*self);
    job(native);
  });
}

}  // namespace shell::headless
