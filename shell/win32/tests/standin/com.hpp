#pragma once

// What every stand-in object shares: reference counting that tells a leak or
// an over-release apart, a small owning pointer, strings in and out of COM,
// and the queue of jobs for the UI thread.

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// COM objects end through Release, never through a destructor call on an
// interface, so the interfaces have no virtual destructor by design.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace standin {

// The engine's log and its list of the host's faults.
void log(const std::string& line);
void problem(const std::string& what);
HRESULT not_implemented(const char* what);
// Marks the host's code the engine runs (a completion handler or an event
// handler) on this thread, for as long as it lives.
class InCallback {
 public:
  InCallback();
  ~InCallback();
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
  static bool now();
};

// Whether the test armed `fault` (one of the words of standin_fault's text).
bool armed(const char* fault);

std::string narrow(const wchar_t* text);
std::wstring widen(const std::string& text);
// A copy the caller frees with CoTaskMemFree, as the engine hands strings out.
HRESULT out_string(const std::wstring& text, LPWSTR* out);

// Objects alive, by kind; an object is counted from creation to its final
// Release.
void track(const void* object, const char* kind, bool alive);

// The UI thread of one environment and the jobs queued for it.
class Ui : public std::enable_shared_from_this<Ui> {
 public:
  static std::shared_ptr<Ui> for_this_thread();
  ~Ui();
  bool is_current() const { return GetCurrentThreadId() == thread_id_; }
  // Runs `job` later, from the thread's message loop; false when the thread
  // has ended.
  bool post(std::function<void()> job);
  // Drops the jobs of a thread that has ended (their references with them).
  bool drop_if_ended();
  void run_pending();

 private:
  Ui() = default;
  DWORD thread_id_ = 0;
  HANDLE thread_ = nullptr;
  HWND window_ = nullptr;
  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;
};

// Reference counting shared by the objects: the memory of a released object
// is kept, so that a late Release is reported instead of corrupting the heap.
template <class Base, bool (*InChain)(REFIID)>
class Com : public Base {
 public:
  explicit Com(const char* kind) : kind_(kind) { track(this, kind_, true); }

  ULONG STDMETHODCALLTYPE AddRef() override {
    if (refs_.load() == 0) problem(std::string("AddRef after the final Release of ") + kind_);
    return static_cast<ULONG>(++refs_);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    long now = refs_.load();
    while (now > 0 && !refs_.compare_exchange_weak(now, now - 1)) {
    }
    if (now <= 0) {
      problem(std::string("Release after the final Release of ") + kind_);
      return 0;
    }
    if (now == 1) {
      track(this, kind_, false);
      drop();
    }
    return static_cast<ULONG>(now - 1);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || InChain(riid)) {
      *out = static_cast<Base*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  // The final Release: let go of what the object holds.
  virtual void drop() {}
  const char* kind_;

 private:
  std::atomic<long> refs_{1};
};

// An owning COM pointer.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns.
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static Ref share(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (auto* p = p_) {
      p_ = nullptr;
      p->Release();
    }
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // A reference for an out parameter.
  template <class U>
  HRESULT copy_to(U** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }

 private:
  T* p_ = nullptr;
};

// The handlers of one event.
template <class H>
class Handlers {
 public:
  HRESULT add(H* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_POINTER;
    std::lock_guard lock(mu_);
    token->value = ++next_;
    list_.push_back({token->value, Ref<H>::share(handler)});
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::lock_guard lock(mu_);
    std::erase_if(list_, [&](const auto& e) { return e.first == token.value; });
    return S_OK;
  }
  void clear() {
    std::vector<std::pair<INT64, Ref<H>>> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(list_);
    }
  }
  // A handler may remove itself or others while it runs.
  template <class... A>
  void raise(A... args) {
    std::vector<std::pair<INT64, Ref<H>>> now;
    {
      std::lock_guard lock(mu_);
      now = list_;
    }
    InCallback during;
    for (auto& [token, h] : now) h->Invoke(args...);
  }
  bool empty() {
    std::lock_guard lock(mu_);
    return list_.empty();
  }

 private:
  std::mutex mu_;
  INT64 next_ = 0;
  std::vector<std::pair<INT64, Ref<H>>> list_;
};

}  // namespace standin

// An event's add_ and remove_ methods over a Handlers member. The checked form
// first asks `check` (an HRESULT) whether the object may be used at all.
#define STANDIN_EVENT_CHECKED(Name, Handler, member, check)                              \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* h, EventRegistrationToken* t) override { \
    if (auto hr = (check); FAILED(hr)) return hr;                                        \
    return member.add(h, t);                                                             \
  }                                                                                      \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken t) override {           \
    return member.remove(t);                                                             \
  }
#define STANDIN_EVENT(Name, Handler, member) STANDIN_EVENT_CHECKED(Name, Handler, member, S_OK)
