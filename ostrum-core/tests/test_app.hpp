/*
 * Starts a whole app on the headless desktop for a test and lets the test look at the files it
 * works with. A test describes the starting state with AppFiles, whose setters return the object
 * so that calls can be chained. TestApp writes those files first and only then starts the desktop,
 * so the app finds them during its setup. Writes to settings.json are detected by comparing the
 * file's time stamp with a mark set beforehand.
 */
#pragma once

// A running app on the headless desktop with settings.json and cookies.json
// laid out beforehand, as the program would find them at start.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "shell/app.hpp"
#include "shell/headless/desktop.hpp"
#include "tray/state.hpp"

namespace ostrum::testing_support {

struct AppFiles {
  // Unset means that the file is not created at all, which differs from an empty text.
  std::optional<std::string> settings_json;
  std::optional<std::string> cookies_json;
  bool with_tray = true;  // init tray-core, so that settings.json is in use
  bool data_dir_fails = false;

  AppFiles& settings(std::string text) {
    settings_json = std::move(text);
    return *this;
  }
  AppFiles& cookies(std::optional<std::string> text) {
    cookies_json = std::move(text);
    return *this;
  }
  AppFiles& without_tray() {
    with_tray = false;
    return *this;
  }
  AppFiles& failing_data_dir() {
    data_dir_fails = true;
    return *this;
  }
};

// A file that is missing or cannot be opened reads as an empty string.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class TestApp {
 public:
  static constexpr const char* kIdentifier = "com.veltro.tessera.test";

  // `in_setup` runs inside the app's setup, after tray-core is initialised.
  explicit TestApp(AppFiles files, std::function<void(shell::App&)> in_setup = {})
      : desktop_(options(files)) {
    auto dir = data_dir();
    std::filesystem::create_directories(dir);
    if (files.settings_json) {
      write_text(dir / "settings.json", *files.settings_json);
      mark_settings();
    }
    if (files.cookies_json) write_text(dir / "cookies.json", *files.cookies_json);
    // Copied out because the closure may outlive the constructor's parameter.
    bool with_tray = files.with_tray;
    desktop_.start([this, with_tray, in_setup = std::move(in_setup)]() -> int {
      auto built = shell::Builder(desktop_.backend())
                       .setup([with_tray, in_setup](shell::App& app) -> shell::Result<void> {
                         if (with_tray) {
                           // A failed tray init ends setup with its error, and in_setup is then
                           // not run.
                           if (auto r = tray::init_tray_base(app, {}); !r) return r;
                         }
                         if (in_setup) in_setup(app);
                         return shell::success();
                       })
                       .build(context());
      if (!built) return 70;
      return built->run([](shell::App&, shell::RunEvent&) {});
    });
  }

  // The desktop ends the app and its loop when it goes.
  ~TestApp() = default;

  shell::App app() { return desktop_.app(); }
  shell::headless::Desktop& desktop() { return desktop_; }
  std::filesystem::path data_dir() const { return desktop_.data_root() / kIdentifier; }
  std::filesystem::path settings_path() const { return data_dir() / "settings.json"; }
  std::vector<std::string> stderr_lines() { return desktop_.stderr_lines(); }

  // A write of settings.json from here on moves its time stamp away from this mark.
  void mark_settings() {
    // The mark is a day in the past, so that even a write within the same second differs from it.
    // Whole seconds survive file systems with coarse time stamps, so an untouched file still
    // compares equal.
    mark_ = std::chrono::floor<std::chrono::seconds>(std::filesystem::file_time_type::clock::now()) -
            std::chrono::hours(24);
    std::filesystem::last_write_time(settings_path(), mark_);
  }
  // Throws if settings.json does not exist.
  bool settings_written() const { return std::filesystem::last_write_time(settings_path()) != mark_; }

 private:
  // Static because it supplies the argument for desktop_ in the initialiser list, before the other
  // members exist.
  static shell::headless::Options options(const AppFiles& files) {
    shell::headless::Options o;
    o.data_dir_fails = files.data_dir_fails;
    return o;
  }
  static shell::AppContext context() {
    shell::AppContext c;
    c.product_name = "Veltro Tessera";
    c.version = "0.0.0";
    c.identifier = kIdentifier;
    return c;
  }

  shell::headless::Desktop desktop_;
  std::filesystem::file_time_type mark_{};
};

}  // namespace ostrum::testing_support
