#include "shell/log.hpp"

#include <string>

#include "shell/app.hpp"

namespace shell {

void log_line(const App& app, std::string_view line) {
  app.diagnostic(line);
}

void log_error(const App& app, std::string_view what, std::string_view error_text) {
  std::string line(what);
  line += ' ';
  line += error_text;
  app.diagnostic(line);
}

}  // namespace shell
