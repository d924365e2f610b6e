// A frameless window's geometry and its resize edges.

#include "frame.hpp"

#include "internal.hpp"

#include <cmath>

namespace shell::win32 {

namespace {

constexpr const wchar_t* kEdgeClass = L"VeltroShellEdge";

// What the window answers for the point is what the edge answers, and a
// press there is the window's: DefWindowProc then sizes the window, and
// sets the resize pointer from the answer.
LRESULT CALLBACK edge_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  HWND parent = GetParent(hwnd);
  switch (msg) {
    case WM_NCHITTEST:
      return parent ? SendMessageW(parent, WM_NCHITTEST, wp, lp) : HTNOWHERE;
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK:
      if (parent) return SendMessageW(parent, msg, wp, lp);
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_ERASEBKGND:
      return 1;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

UINT dpi_of(HWND hwnd) {
  UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
  return dpi ? dpi : GetDpiForSystem();
}

int scaled(double logical, UINT dpi) {
  return static_cast<int>(std::lround(logical * dpi / 96.0));
}

int frame_thickness(UINT dpi) {
  return GetSystemMetricsForDpi(SM_CXSIZEFRAME, dpi) + GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
}

SIZE outer_size(SIZE page, bool decorations, DWORD style, UINT dpi) {
  RECT r{0, 0, page.cx, page.cy};
  if (decorations) AdjustWindowRectExForDpi(&r, style, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

void ResizeEdges::create(HWND parent) {
  parent_ = parent;
  register_window_class(kEdgeClass, &edge_proc);
  HINSTANCE module = this_module();
  for (HWND& edge : edges_) {
    edge = CreateWindowExW(WS_EX_LAYERED | WS_EX_NOPARENTNOTIFY, kEdgeClass, L"", WS_CHILD | WS_CLIPSIBLINGS,
                           0, 0, 0, 0, parent, nullptr, module, nullptr);
    // Alpha 0 would let the pointer through.
    if (edge) {
      SetLayeredWindowAttributes(edge, 0, 1, LWA_ALPHA);
    } else {
      // A system without layered children: a band of the window's, but edges.
      edge = CreateWindowExW(WS_EX_NOPARENTNOTIFY, kEdgeClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                             parent, nullptr, module, nullptr);
    }
  }
}

void ResizeEdges::place(bool shown) {
  if (!parent_) return;
  RECT client;
  GetClientRect(parent_, &client);
  const int w = client.right;
  const int h = client.bottom;
  const int band = GetSystemMetricsForDpi(SM_CXSIZEFRAME, dpi_of(parent_));
  const RECT at[4] = {
      {0, 0, w, band},                // top, with its corners
      {0, h - band, w, h},            // bottom, with its corners
      {0, band, band, h - band},      // left
      {w - band, band, w, h - band},  // right
  };
  const bool fits = w > 2 * band && h > 2 * band;
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    if (!edges_[i]) continue;
    const RECT& r = at[i];
    SetWindowPos(edges_[i], HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOACTIVATE | (shown && fits ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
  }
}

}  // namespace shell::win32
