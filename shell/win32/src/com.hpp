#pragma once

// COM for the web engine: each interface tied to its IID by type, an owning
// interface pointer, the engine's texts owned, and handlers of ours (the
// engine's completion and event callbacks) made from lambdas.

#include <windows.h>

#include <WebView2.h>
#include <objbase.h>

#include <atomic>
#include <string>
#include <utility>

#include "text.hpp"

namespace shell::win32 {

// The IID of an interface, found by its type, so that no call names an
// interface and an IID apart. An interface without an entry does not compile.
template <class I>
struct InterfaceId;

#define VT_INTERFACE_ID(I)                      \
  template <>                                   \
  struct InterfaceId<I> {                       \
    static const IID& get() { return IID_##I; } \
  }

VT_INTERFACE_ID(IUnknown);
// The engine's objects we ask for newer interfaces.
VT_INTERFACE_ID(ICoreWebView2_2);
VT_INTERFACE_ID(ICoreWebView2_4);
VT_INTERFACE_ID(ICoreWebView2_13);
VT_INTERFACE_ID(ICoreWebView2Controller2);
VT_INTERFACE_ID(ICoreWebView2Settings2);
VT_INTERFACE_ID(ICoreWebView2Settings9);
VT_INTERFACE_ID(ICoreWebView2Profile2);
VT_INTERFACE_ID(ICoreWebView2NavigationCompletedEventArgs2);
VT_INTERFACE_ID(ICoreWebView2NewWindowRequestedEventArgs3);
VT_INTERFACE_ID(ICoreWebView2FrameInfo2);
// Our handlers: completions.
VT_INTERFACE_ID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler);
VT_INTERFACE_ID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler);
VT_INTERFACE_ID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler);
VT_INTERFACE_ID(ICoreWebView2ExecuteScriptCompletedHandler);
VT_INTERFACE_ID(ICoreWebView2GetCookiesCompletedHandler);
VT_INTERFACE_ID(ICoreWebView2ClearBrowsingDataCompletedHandler);
// Our handlers: events.
VT_INTERFACE_ID(ICoreWebView2NavigationStartingEventHandler);
VT_INTERFACE_ID(ICoreWebView2NavigationCompletedEventHandler);
VT_INTERFACE_ID(ICoreWebView2SourceChangedEventHandler);
VT_INTERFACE_ID(ICoreWebView2NewWindowRequestedEventHandler);
VT_INTERFACE_ID(ICoreWebView2ProcessFailedEventHandler);
VT_INTERFACE_ID(ICoreWebView2DownloadStartingEventHandler);
VT_INTERFACE_ID(ICoreWebView2StateChangedEventHandler);
VT_INTERFACE_ID(ICoreWebView2WebResourceRequestedEventHandler);
VT_INTERFACE_ID(ICoreWebView2AcceleratorKeyPressedEventHandler);

#undef VT_INTERFACE_ID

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
  ComPtr<U> query() const {
    ComPtr<U> out;
    if (p_) p_->QueryInterface(InterfaceId<U>::get(), reinterpret_cast<void**>(out.put()));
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
  explicit Handler(F f) : f_(std::move(f)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, InterfaceId<I>::get()) || IsEqualIID(riid, IID_IUnknown)) {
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

// A handler for interface I that runs `f` with the arguments of I::Invoke
// and returns what it returns.
template <class I, class F>
ComPtr<I> make_handler(F f) {
  using H = typename detail::InvokeOf<decltype(&I::Invoke)>::template handler<I, F>;
  return ComPtr<I>::adopt(new H(std::move(f)));
}

// A text the engine allocated for us (CoTaskMem), freed with its owner.
class CoTaskText {
 public:
  CoTaskText() = default;
  CoTaskText(const CoTaskText&) = delete;
  CoTaskText& operator=(const CoTaskText&) = delete;
  ~CoTaskText() { CoTaskMemFree(p_); }

  // For an out parameter: what was held is freed first.
  LPWSTR* put() {
    CoTaskMemFree(std::exchange(p_, nullptr));
    return &p_;
  }
  // As UTF-8; empty when the engine gave none.
  std::string utf8() const { return p_ ? narrow(p_) : std::string(); }

 private:
  LPWSTR p_ = nullptr;
};

// An HRESULT as the system words it, with its number.
inline std::string hresult_text(HRESULT hr) {
  char number[16];
  snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(hr));
  return error_text(static_cast<DWORD>(hr)) + " (" + number + ")";
}

}  // namespace shell::win32
