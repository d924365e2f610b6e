#pragma once

// Diagnostics: one line each on the app's standard error, "<what> <error>",
// e.g. "[cookies] poll: rename: Permission denied". No log file, no levels.

#include <string_view>

namespace shell {

class App;

void log_line(const App& app, std::string_view line);
void log_error(const App& app, std::string_view what, std::string_view error_text);

}  // namespace shell
