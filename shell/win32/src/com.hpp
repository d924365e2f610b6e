#pragma once

// COM for the web engine: an owning interface pointer, and handlers of ours
// (the engine's completion and event callbacks) made from lambdas.

#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <string>
#include <utility>

#include "text.hpp"

namespace shell::win32 {

// Owns one reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference the caller already owns.
  static ComPtr adopt(T* p) {
    ComPtr out;
    out.p_ = p;
    return out;
  }
  // Adds a reference of its own.
  static ComPtr share(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (auto* p = std::exchange(p_, nullptr)) p->Release();
  }
  // For an out parameter: what was held is let go first.
  T** put() {
    reset();
    return &p_;
  }

  // Another interface of the same object; empty when it has none.
  template <class U>
  ComPtr<U> query(const IID& iid) const {
    ComPtr<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// The engine's handler interfaces each have one method, Invoke; a Handler
// is one whose Invoke calls `f`. COM interfaces have no virtual destructor:
// a Handler is deleted only by its own Release, as its own final type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class I, class F, class... Args>
class Handler final : public I {
 public:
  Handler(const IID& iid, F f) : iid_(iid), f_(std::move(f)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, iid_) || IsEqualIID(riid, IID_IUnknown)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return f_(args...); }

 private:
  ~Handler() = default;
  const IID& iid_;
  std::atomic<ULONG> refs_{1};
  F f_;
};
#pragma GCC diagnostic pop

namespace detail {
template <class M>
struct InvokeOf;
template <class C, class... Args>
struct InvokeOf<HRESULT (STDMETHODCALLTYPE C::*)(Args...)> {
  template <class I, class F>
  using handler = Handler<I, F, Args...>;
};
}  // namespace detail

// A handler for interface I (whose IID is `iid`) that runs `f` with the
// arguments of I::Invoke and returns what it returns.
template <class I, class F>
ComPtr<I> make_handler(const IID& iid, F f) {
  using H = typename detail::InvokeOf<decltype(&I::Invoke)>::template handler<I, F>;
  return ComPtr<I>::adopt(new H(iid, std::move(f)));
}

// A text the engine allocated for us (CoTaskMem), as UTF-8.
inline std::string take_text(LPWSTR text) {
  std::string out = text ? narrow(text) : std::string();
  CoTaskMemFree(text);
  return out;
}

// An HRESULT as the system words it, with its number.
inline std::string hresult_text(HRESULT hr) {
  char number[16];
  snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(hr));
  return error_text(static_cast<DWORD>(hr)) + " (" + number + ")";
}

}  // namespace shell::win32
