#pragma once

// Signing out of Windows, shutting it down or restarting it (and the
// Restart Manager closing the program for an installer) is the desktop's
// request to end, as SIGTERM is on Linux: the app saves what it keeps, then
// ends with 0.

#include <memory>

#include "internal.hpp"

namespace shell::win32 {

// How long the session's end waits for the app's own exit: the save's bound
// on Quit.
inline constexpr auto kSessionEndWait = std::chrono::seconds(5);

// A hidden top-level window of the app's own: Windows asks every top-level
// window, and a message-only one would not hear it (UI thread).
class SessionEndWatch {
 public:
  explicit SessionEndWatch(std::shared_ptr<Core> core);
  ~SessionEndWatch();
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void session_ends();

  std::shared_ptr<Core> core_;
  HWND hwnd_ = nullptr;
};

}  // namespace shell::win32
