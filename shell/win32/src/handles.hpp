#pragma once

// Win32 handles owned by the scope that holds them.

#include <windows.h>

#include <utility>

namespace shell::win32 {

template <class T, class Close>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T handle) : h_(handle) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : h_(std::exchange(other.h_, T{})) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, T{}));
    return *this;
  }

  T get() const { return h_; }
  T release() { return std::exchange(h_, T{}); }
  void reset(T handle = T{}) {
    if (h_) Close{}(h_);
    h_ = handle;
  }
  explicit operator bool() const { return h_ != T{}; }

 private:
  T h_{};
};

struct CloseKernel {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
struct CloseIcon {
  void operator()(HICON h) const { DestroyIcon(h); }
};
struct CloseMenu {
  void operator()(HMENU h) const { DestroyMenu(h); }
};
struct CloseKey {
  void operator()(HKEY h) const { RegCloseKey(h); }
};
struct CloseWindow {
  void operator()(HWND h) const { DestroyWindow(h); }
};
struct FreeLocal {
  void operator()(void* p) const { LocalFree(p); }
};

// Kernel objects; file-like calls report failure as INVALID_HANDLE_VALUE,
// which kernel_handle turns into an empty one.
using UniqueHandle = Owned<HANDLE, CloseKernel>;
using UniqueIcon = Owned<HICON, CloseIcon>;
using UniqueMenu = Owned<HMENU, CloseMenu>;
using UniqueKey = Owned<HKEY, CloseKey>;
// A window the backend made for itself (the loop's, a tray icon's); destroyed
// on the UI thread that made it.
using UniqueWindow = Owned<HWND, CloseWindow>;
using UniqueLocal = Owned<void*, FreeLocal>;

// INVALID_HANDLE_VALUE is not null, so kept as it is it would test true and reach CloseHandle.
inline UniqueHandle kernel_handle(HANDLE h) {
  return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace shell::win32
