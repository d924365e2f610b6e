// The program: the service window on the real desktop (GTK on Linux, Win32
// on Windows).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "context.hpp"
#include "entry.hpp"
#include "shell/timeline.hpp"
#ifdef _WIN32
#include <windows.h>

#include "shell/win32/backend.hpp"
#else
#include <malloc.h>

#include "shell/gtk/backend.hpp"
#endif

namespace {

void print_help(const std::string& program) {
  std::cout << "Usage: " << program << " [--start-minimised]\n"
            << "\n"
            << "Shows the Tessera page of Ostrum in a window of its own, keeps you signed in and\n"
            << "lives in the notification area. A second start shows the running program's window.\n"
            << "\n"
            << "  --start-minimised  start hidden in the notification area\n"
            << "  --version          print the name and version, then exit\n"
            << "  --help             print this help, then exit\n";
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // A DLL loaded by name from here on comes from System32 alone, never from
  // the program's or the working folder (the imports already do, by the
  // load configuration: load_config.cpp); the engine's loader is loaded by
  // its full path.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#else
  // Our threads and the toolkit's allocate little and seldom at the same
  // moment: one heap for all keeps what they free in one place instead of a
  // heap per thread, about 1.4 MiB less once idle. The engine's own
  // processes are not touched.
  mallopt(M_ARENA_MAX, 1);
#endif
  shell::timeline_mark("main");
#ifdef _WIN32
  // A GUI program: its output goes to the console it was started from, if any.
  shell::win32::attach_standard_streams();
  // The command line as UTF-16 made UTF-8; argv is in the ANSI code page.
  std::vector<std::string> args = shell::win32::command_line();
  (void)argc;
  (void)argv;
#else
  std::vector<std::string> args(argv, argv + argc);
#endif
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--version") {
      auto context = veltro::build_app_context();
      std::cout << veltro::kProductName << ' ' << (context ? context->version : std::string("(unknown)"))
                << '\n';
      return 0;
    }
    if (args[i] == "--help" || args[i] == "-h") {
      print_help("veltro-tessera");
      return 0;
    }
#ifdef _WIN32
    // The uninstallers' first step: a running copy ends (its session saved)
    // and the start at sign-in goes; the data folder stays.
    if (args[i] == "--uninstall") {
      auto context = veltro::build_app_context();
      auto done = context ? shell::win32::prepare_uninstall(*context, std::chrono::seconds(15))
                          : shell::Result<void>(context.error_value());
      if (!done) std::cerr << "veltro-tessera --uninstall: " << done.error() << '\n';
      return done ? 0 : 1;
    }
    // The installers' last step.
    if (args[i] == "--check-webview2-runtime") {
      shell::win32::offer_webview2_runtime_if_missing(veltro::kProductName);
      return 0;
    }
#endif
  }
#ifdef _WIN32
  auto backend = shell::win32::make_backend({args, nullptr});
#else
  auto backend = shell::gtk::make_backend({args, nullptr});
#endif
  int code = veltro::entry(backend, &veltro::build_app_context, std::cerr);
  // Workers still in a network call may outlive the loop; static
  // destructors must not run under them. Every file is written by now.
  std::fflush(nullptr);
  std::_Exit(code);
}
