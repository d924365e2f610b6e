// The test-control functions: each hands its work to the UI thread of the
// newest open web view, as the page's own events come from there.

#define STANDIN_BUILD
#include "standin.h"

#include <cstring>
#include <set>
#include <sstream>

#include "engine.hpp"

using namespace standin;

namespace {

// The result tells whether the job was queued, not whether it ran: 0 once the UI thread has
// accepted it, -1 when no view is open or that thread has ended. A test must wait for the effect
// itself.
int on_newest_view(std::function<void(CoreView&)> job) {
  read_environment_settings();
  CoreView* view = nullptr;
  std::shared_ptr<Ui> ui;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (s.views.empty()) return -1;
    // This raw pointer is only a key for the lookup in the posted job and must not be dereferenced
    // here, because no reference is held on it. The lock ends with this block, before the job is
    // posted.
    view = s.views.back().first;
    ui = s.views.back().second;
  }
  // Looked up again there: the view may have closed in between.
  bool posted = ui->post([view, job = std::move(job)] {
    if (auto* v = CoreView::find(view)) {
      // Holds a reference for the length of the job, so a handler that closes the view cannot
      // bring about its final Release in the middle of the call.
      auto keep = Ref<CoreView>::share(v);
      job(*v);
    }
  });
  return posted ? 0 : -1;
}

// Returns the full length without the terminator, even when the copy was cut, so a caller can pass
// a null buffer first to learn the size. With ten characters and a size of 4 it copies three, adds
// the terminator and returns 10.
size_t copy_out(const std::string& text, char* buffer, size_t size) {
  if (buffer && size > 0) {
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

}  // namespace

extern "C" {

void standin_reset(void) {
  read_environment_settings();
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log.clear();
  s.problems.clear();
  s.scripts.clear();
  s.fault.clear();
  s.served.clear();
  s.unreachable.clear();
  s.page_elements.clear();
  s.drag_regions.clear();
  s.answered.clear();
  s.cookies.clear();
}

int standin_fault(const char* name) {
  read_environment_settings();
  static const std::set<std::string> known{"runtime-missing",     "environment-abort", "controller-abort",
                                           "cookie-getters-fail", "cookies-hang",      "clear-hang",
                                           "no-settings9"};
  std::string f = name ? name : "";
  std::istringstream words(f);
  for (std::string word; words >> word;) {
    if (!known.contains(word)) return -1;
  }
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.fault = f;
  return 0;
}

int standin_page_navigate(const char* url) {
  std::wstring uri = widen(url ? url : "");
  return on_newest_view(
      [uri](CoreView& v) { v.start_navigation(uri, TRUE, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT); });
}

int standin_frame_navigate(const char* url) {
  std::wstring uri = widen(url ? url : "");
  return on_newest_view([uri](CoreView& v) { v.frame_navigation(uri); });
}

int standin_page_popup(const char* url, int user_gesture) {
  std::wstring uri = widen(url ? url : "");
  return on_newest_view([uri, user_gesture](CoreView& v) { v.popup(uri, user_gesture ? TRUE : FALSE); });
}

int standin_frame_popup(const char* url, int user_gesture) {
  std::wstring uri = widen(url ? url : "");
  return on_newest_view(
      [uri, user_gesture](CoreView& v) { v.popup(uri, user_gesture ? TRUE : FALSE, /*from_frame=*/true); });
}

int standin_page_set_cookie(const char* name, const char* value) {
  std::string n = name ? name : "", val = value ? value : "";
  return on_newest_view([n, val](CoreView& v) { v.page_cookie(v.source(), n, val); });
}

void standin_page_elements(const char* selectors) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.page_elements.clear();
  const std::wstring all = widen(selectors ? selectors : "");
  size_t at = 0;
  while (at < all.size()) {
    auto end = all.find(L' ', at);
    if (end == std::wstring::npos) end = all.size();
    if (end > at) s.page_elements.push_back(all.substr(at, end - at));
    at = end + 1;
  }
}

int standin_page_key(unsigned key, int alt) {
  return on_newest_view([key, alt](CoreView& v) {
    if (v.on_key) v.on_key(key, alt != 0);
  });
}

void standin_page_drag_regions(const char* rects) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.drag_regions.clear();
  std::istringstream in(rects ? rects : "");
  for (LONG x, y, w, h; in >> x >> y >> w >> h;) s.drag_regions.push_back(RECT{x, y, x + w, y + h});
}

int standin_page_download(const char* url, int how) {
  std::string u = url ? url : "";
  Served served;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (auto it = s.served.find(u); it != s.served.end()) served = it->second;
  }
  if (served.name.empty()) {
    auto cut = u.find_first_of("?#");
    auto path = u.substr(0, cut);
    served.name = path.substr(path.rfind('/') + 1);
    if (served.name.empty()) served.name = "download";
  }
  return on_newest_view(
      [uri = widen(u), served, how](CoreView& v) { v.download(uri, served.name, served.body, how); });
}

int standin_process_failed(int kind) {
  auto k = kind == 3   ? COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED
           : kind == 2 ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
           : kind == 1 ? COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
                       : COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  return on_newest_view([k](CoreView& v) { v.process_failed(k); });
}

int standin_page_answers(void) {
  return on_newest_view([](CoreView& v) { v.set_hung(false); });
}

// The key is the exact URL text, query included, and a second call for it replaces the first. The
// body is taken by length, so it may contain zero bytes.
void standin_serve(const char* url, const char* name, const char* body, size_t length) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.served[url ? url : ""] = Served{name ? name : "", std::string(body ? body : "", body ? length : 0)};
}

void standin_unreachable(const char* host, int status) {
  read_environment_settings();
  auto& s = state();
  std::lock_guard lock(s.mu);
  const std::wstring name = widen(host ? host : "");
  if (status == 0) {
    s.unreachable.erase(name);
  } else {
    s.unreachable[name] = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(status);
  }
}

size_t standin_answered(const char* url, char* buffer, size_t size) {
  std::string text;
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.answered.find(url ? url : ""); it != s.answered.end()) text = it->second;
  }
  return copy_out(text, buffer, size);
}

size_t standin_log(char* buffer, size_t size) {
  std::string text;
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    for (const auto& line : s.log) text += line + "\n";
  }
  return copy_out(text, buffer, size);
}

size_t standin_scripts(char* buffer, size_t size) {
  std::string text;
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    // A script can span several lines, so a zero byte ends each one instead of a newline. The
    // returned length counts these bytes.
    for (const auto& script : s.scripts) text.append(script).push_back('\0');
  }
  return copy_out(text, buffer, size);
}

int standin_in_callback(void) {
  return InCallback::now() ? 1 : 0;
}

size_t standin_problems(char* buffer, size_t size) {
  auto& s = state();
  std::vector<std::shared_ptr<Ui>> uis;
  {
    std::lock_guard lock(s.mu);
    uis = s.uis;
  }
  // Jobs left over from an ended thread still hold references and would be reported as leaks
  // below. They are dropped without the lock held, because a final Release calls track.
  for (auto& ui : uis) ui->drop_if_ended();
  std::string text;
  std::lock_guard lock(s.mu);
  for (const auto& p : s.problems) text += p + "\n";
  std::map<std::string, int> live;
  for (const auto& [object, kind] : s.live) ++live[kind];
  for (const auto& [kind, n] : live) text += "still referenced: " + kind + " x" + std::to_string(n) + "\n";
  return copy_out(text, buffer, size);
}

}  // extern "C"
