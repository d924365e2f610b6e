#pragma once

// The stand-in engine's process-wide state: what the test armed and served,
// the cookie stores, what the host asked for, and the live web views.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com.hpp"

namespace standin {

class CoreView;

// A cookie in a store. A domain that begins with "." is a domain cookie,
// anything else is sent to that host alone.
struct CookieData {
  std::wstring name, value, domain, path;
  double expires = -1;  // seconds since the epoch; -1: a session cookie
  BOOL http_only = FALSE;
  BOOL secure = FALSE;
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND same_site = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX;
};

struct Served {
  std::string name;
  std::string body;
};

struct State {
  std::mutex mu;
  std::vector<std::string> log;
  std::string log_file;
  std::vector<std::string> problems;
  std::map<const void*, const char*> live;
  std::vector<std::shared_ptr<Ui>> uis;
  std::vector<std::string> scripts;
  std::string fault;
  std::string page_cookies;
  // What a page's document holds, by the selectors a script may ask about.
  std::vector<std::wstring> page_elements;
  // The page's drag regions (app-region: drag), in the view's pixels.
  std::vector<RECT> drag_regions;
  std::map<std::string, Served> served;
  // Hosts whose pages cannot be loaded, with the engine's error for them.
  std::map<std::wstring, COREWEBVIEW2_WEB_ERROR_STATUS> unreachable;
  // The last body the host answered for each address.
  std::map<std::string, std::string> answered;
  // One store per user data folder, as the engine keeps them.
  std::map<std::wstring, std::vector<CookieData>> cookies;
  // Web views not yet closed, oldest first, with their UI threads.
  std::vector<std::pair<CoreView*, std::shared_ptr<Ui>>> views;
};

State& state();
HINSTANCE module_instance();
// The stand-in's window class `name`, registered once.
void register_window_class(const wchar_t* name, WNDPROC proc, HCURSOR cursor = nullptr);

}  // namespace standin
