#pragma once

// What the desktop tests use to act on the display as a user would: shell
// commands (xdotool, imagemagick) and the windows' geometry; and the window
// they act on.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "gtk_harness.hpp"
#include "shell/window.hpp"

namespace shell::conformance {

struct DesktopHarness : GtkHarness {
  LocalServer& server() { return server_; }
};

// The program's main window: frameless, 800 by 600, with a 28 px title bar
// in the page whose right end holds four 46 px buttons.
inline WindowDesc frameless_main(const std::string& title, const std::string& url) {
  WindowDesc desc;
  desc.label = "main";
  desc.url = WindowUrl::external(url);
  desc.title = title;
  desc.width = 800;
  desc.height = 600;
  desc.decorations = false;
  desc.drag_strip = DragStrip{28, 4 * 46, "#bar"};
  return desc;
}

// The command's standard output, without its trailing line break.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// An X window's place and size, as xdotool reads them.
inline Geometry geometry(const std::string& id) {
  Geometry g;
  std::istringstream in(run("xdotool getwindowgeometry --shell " + id));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    int v = std::atoi(line.c_str() + eq + 1);
    auto key = line.substr(0, eq);
    if (key == "X") g.x = v;
    if (key == "Y") g.y = v;
    if (key == "WIDTH") g.width = v;
    if (key == "HEIGHT") g.height = v;
  }
  return g;
}

// The mapped X window with this exact title, once there is one.
inline std::string window_id(const std::string& title) {
  return run("xdotool search --sync --onlyvisible --name '^" + title + "$' | tail -n 1");
}

}  // namespace shell::conformance
