#pragma once

// Diagnostics: one line each on the app's standard error, "<what> <error>",
// e.g. "[cookies] poll: rename: Permission denied". No log file, no levels.

#include <string>
#include <string_view>

namespace shell {

class App;

void log_line(const App& app, std::string_view line);
// The error text is written as `printable` makes it: errors carry text from
// outside (a feed, a server, the web engine).
void log_error(const App& app, std::string_view what, std::string_view error_text);

// `text` for a log line: control characters (C0, DEL and C1) written as
// \xNN or \uNNNN, so that outside text can neither forge a line nor drive the
// terminal. Everything else is kept as it is.
std::string printable(std::string_view text);

// An address for a log line: without its query, fragment and user
// information, where pre-signed tokens and passwords travel, and printable.
std::string address_for_log(std::string_view url);

}  // namespace shell
