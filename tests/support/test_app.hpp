#pragma once

// Starts the real program on the headless desktop and lets a test act as the
// user and read what the program did.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "context.hpp"
#include "entry.hpp"
#include "shell/headless/desktop.hpp"

namespace veltro::test {

inline constexpr const char* kIdentifier = "com.veltro.veltro-tessera";

// The built-in configuration, with the release feed on a loopback port where
// nothing listens: the start-up update check fails at once instead of
// reaching out.
inline shell::Result<shell::AppContext> offline_app_context() {
  auto context = build_app_context();
  if (context) context->updater.endpoints = {"https://127.0.0.1:9/releases/latest/download/latest.json"};
  return context;
}

struct StartOptions {
  std::optional<std::string> settings_json;  // settings.json before the start
  std::optional<std::string> cookies_json;   // cookies.json before the start
  shell::headless::Options desktop;
  ContextBuilder context = &offline_app_context;
};

class TestApp {
 public:
  explicit TestApp(StartOptions options = {}) : desktop_(options.desktop) {
    auto dir = data_dir();
    if (options.settings_json || options.cookies_json) std::filesystem::create_directories(dir);
    if (options.settings_json) write_file(dir / "settings.json", *options.settings_json);
    if (options.cookies_json) write_file(dir / "cookies.json", *options.cookies_json);
    auto build = options.context;
    desktop_.start([this, build] { return entry(desktop_.backend(), build, err_); });
  }

  shell::headless::Desktop& desktop() { return desktop_; }
  shell::App app() { return desktop_.app(); }
  std::filesystem::path data_dir() const { return desktop_.data_root() / kIdentifier; }

  std::optional<std::string> read_file(const std::string& name) const {
    std::ifstream in(data_dir() / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<std::string> stderr_lines() { return desktop_.stderr_lines(); }
  // What the entry wrote before any app existed.
  std::string entry_errors() const { return err_.str(); }

  std::optional<int> quit_by_desktop_and_wait() {
    if (desktop_.running()) desktop_.request_exit();
    return desktop_.wait_exit();
  }

  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

 private:
  std::ostringstream err_;
  shell::headless::Desktop desktop_;
};

}  // namespace veltro::test
