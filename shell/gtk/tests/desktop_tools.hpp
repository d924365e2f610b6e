#pragma once

// What the desktop tests use to act on the display as a user would: shell
// commands (xdotool, imagemagick) and the windows' geometry.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace shell::conformance {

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

}  // namespace shell::conformance
