#pragma once

// Owning handles for the GLib, GObject and libsoup values kept past one
// statement, the one way to take an async GLib reply, and signal
// connections owned by whoever makes them.

#include <glib-object.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace shell::glib {

// One reference to a GObject. `adopt` takes over a reference the caller was
// given (a `_new` or a transfer-full return); `retain` takes one of its own.
template <class T>
class GRef {
 public:
  GRef() = default;
  static GRef adopt(T* object) {
    GRef ref;
    ref.p_ = object;
    return ref;
  }
  static GRef retain(T* object) {
    if (object) g_object_ref(object);
    return adopt(object);
  }
  GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) g_object_unref(std::exchange(p_, nullptr));
  }

 private:
  T* p_ = nullptr;
};

namespace detail {
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
inline void free_soup_cookies(GList* list) {
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}
}  // namespace detail

using GCharPtr = std::unique_ptr<gchar, detail::Freer<g_free>>;
using GBytesPtr = std::unique_ptr<GBytes, detail::Freer<g_bytes_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, detail::Freer<g_variant_unref>>;
using GUriPtr = std::unique_ptr<GUri, detail::Freer<g_uri_unref>>;
using SoupCookiePtr = std::unique_ptr<SoupCookie, detail::Freer<soup_cookie_free>>;
// A list of cookies as the engine hands it over: the list and every cookie.
using CookieList = std::unique_ptr<GList, detail::Freer<detail::free_soup_cookies>>;

// A GError out-parameter that frees what it is given.
class OwnedError {
 public:
  OwnedError() = default;
  OwnedError(const OwnedError&) = delete;
  OwnedError& operator=(const OwnedError&) = delete;
  ~OwnedError() { g_clear_error(&e_); }

  GError** out() {
    g_clear_error(&e_);
    return &e_;
  }
  GError* get() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }
  bool matches(GQuark domain, int code) const { return g_error_matches(e_, domain, code); }
  std::string message() const { return e_ && e_->message ? e_->message : "unknown error"; }

 private:
  GError* e_ = nullptr;
};

// The reply of an async GLib call, handed to a lambda: pass `callback` and
// `data` where the call takes them. The lambda, with what it holds, is freed
// once it has run; GLib runs every callback exactly once, a cancelled call's
// too.
struct AsyncReply {
  GAsyncReadyCallback callback;
  gpointer data;
};

template <class F>
AsyncReply on_reply(F f) {
  return {[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<F> handler(static_cast<F*>(data));
            (*handler)(source, result);
          },
          new F(std::move(f))};
}

// Signal handlers connected by one owner, disconnected together when it asks
// or goes. An instance finalised first is skipped.
class SignalConnections {
 public:
  SignalConnections() = default;
  SignalConnections(const SignalConnections&) = delete;
  SignalConnections& operator=(const SignalConnections&) = delete;
  ~SignalConnections() { disconnect_all(); }

  void connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
    auto* object = G_OBJECT(instance);
    Target* target = nullptr;
    for (auto& t : targets_) {
      if (t->object == object) target = t.get();
    }
    if (!target) {
      targets_.push_back(std::make_unique<Target>());
      target = targets_.back().get();
      target->object = object;
      g_object_add_weak_pointer(object, reinterpret_cast<gpointer*>(&target->object));
    }
    target->ids.push_back(g_signal_connect(instance, signal, handler, data));
  }

  void disconnect_all() {
    for (auto& t : targets_) {
      if (!t->object) continue;
      for (gulong id : t->ids) g_signal_handler_disconnect(t->object, id);
      g_object_remove_weak_pointer(t->object, reinterpret_cast<gpointer*>(&t->object));
    }
    targets_.clear();
  }

 private:
  struct Target {
    GObject* object = nullptr;  // null once finalised
    std::vector<gulong> ids;
  };
  std::vector<std::unique_ptr<Target>> targets_;
};

}  // namespace shell::glib
