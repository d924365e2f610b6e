#pragma once

// A frameless window's geometry: the page keeps its logical size whatever
// the frame, and takes the whole client area, up to the window's edges.

#include <windows.h>

#include <array>

namespace shell::win32 {

UINT dpi_of(HWND hwnd);
int scaled(double logical, UINT dpi);
// The width of the resize border of a frameless window, and of the frame
// that a maximised window pushes off the screen.
int frame_thickness(UINT dpi);

// The window rect's size for a page of `page` pixels, the window not
// maximised: a frameless window is all page.
SIZE outer_size(SIZE page, bool decorations, DWORD style, UINT dpi);

// The page's engine has a window of its own over the page, which would
// take the pointer from a frameless window's resize edges: thin windows of
// ours lie along the edges above it. They are layered at the lowest alpha
// (child windows may be from Windows 8 on), so they show nothing of
// themselves yet take the pointer, and a press on one starts the system's
// resize of the window, as on the edge of a frame.
class ResizeEdges {
 public:
  void create(HWND parent);
  // Along the edges and above every other child, or hidden (UI thread).
  void place(bool shown);

 private:
  HWND parent_ = nullptr;
  std::array<HWND, 4> edges_{};  // children: they go with the window
};

}  // namespace shell::win32
