#pragma once

// A headless app wired like the program for the tray's tests: its tray base,
// a hidden main window, the tray icon, and an update facility whose answers
// the test sets.

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/headless/desktop.hpp"
#include "tray/quit.hpp"
#include "tray/state.hpp"
#include "tray/tray_menu.hpp"
#include "tray/updater.hpp"
#include "tray/window_state.hpp"

namespace tray {

inline constexpr const char* kIdentifier = "com.example.tray";

// What the fake update facility answers, and what it saw.
struct FakeFeed {
  std::mutex mu;
  std::optional<std::string> unavailable;  // obtaining the facility fails
  std::optional<std::string> check_error;
  std::optional<std::string> offered;  // a newer version
  std::optional<std::string> install_error;
  std::chrono::nanoseconds download_time{0};
  int checks = 0;
  int installs = 0;
  bool quitting_during_install = false;
};

class FakeFacility final : public UpdateFacility {
 public:
  FakeFacility(shell::App app, std::shared_ptr<FakeFeed> feed)
      : app_(std::move(app)), feed_(std::move(feed)) {}
  shell::Result<std::optional<OfferedUpdate>> check() override {
    std::lock_guard lock(feed_->mu);
    ++feed_->checks;
    if (feed_->check_error) return shell::Error{*feed_->check_error};
    if (!feed_->offered) return std::optional<OfferedUpdate>();
    return std::optional<OfferedUpdate>(OfferedUpdate{*feed_->offered, nullptr});
  }
  shell::Result<void> download_and_install(const OfferedUpdate&,
                                           const std::function<void()>& on_handover) override {
    std::optional<std::string> error;
    std::chrono::nanoseconds download_time;
    {
      std::lock_guard lock(feed_->mu);
      ++feed_->installs;
      error = feed_->install_error;
      download_time = feed_->download_time;
    }
    app_.clock()->sleep_for(download_time);
    if (error) return shell::Error{*error};
    on_handover();
    {
      std::lock_guard lock(feed_->mu);
      feed_->quitting_during_install = quitting_flag(app_)->value.load();
    }
    app_.end_process(0);  // the installer takes over
    return shell::success();
  }

 private:
  shell::App app_;
  std::shared_ptr<FakeFeed> feed_;
};

struct Options {
  bool program_config = true;  // this program's menu; false: the defaults
  bool with_state = true;
  std::function<void()> hook;  // before-quit hook
};

class TrayApp {
 public:
  explicit TrayApp(Options o = {}) {
    feed = std::make_shared<FakeFeed>();
    desktop_.start([this, o, feed = feed] {
      shell::AppContext context;
      context.product_name = "Package Name";
      context.version = "2.0.6";
      context.identifier = kIdentifier;
      context.default_window_icon = shell::Icon{"png", 32, 32};
      shell::Builder builder(desktop_.backend());
      builder.plugin(shell::AutostartPlugin{});
      builder.plugin(shell::NotificationPlugin{});
      builder.setup([o, feed](shell::App& app) -> shell::Result<void> {
        set_update_facility_factory(
            app, [feed](const shell::App& a) -> shell::Result<std::unique_ptr<UpdateFacility>> {
              std::lock_guard lock(feed->mu);
              if (feed->unavailable) return shell::Error{*feed->unavailable};
              return std::unique_ptr<UpdateFacility>(std::make_unique<FakeFacility>(a, feed));
            });
        if (!o.with_state) return shell::success();
        TrayBaseConfig config;
        if (o.program_config) {
          config.app_name = "Veltro Tessera";
          config.extra_items = {{"refresh", "Refresh"}, {"sign-out", "Sign Out"}};
          config.show_hide_item = false;
          config.show_always_on_top_item = false;
        }
        if (auto r = init_tray_base(app, config); !r) return r;
        shell::WindowDesc main;
        main.label = "main";
        main.visible = false;
        if (auto w = app.create_window(main); !w) return w.error_value();
        if (o.hook) set_before_quit_hook(app, o.hook);
        return create_tray(app);
      });
      builder.on_window_event(handle_main_window_event);
      auto built = builder.build(context);
      return built ? built->run({}) : 99;
    });
    desktop_.settle();
  }

  shell::headless::Desktop& desktop() { return desktop_; }
  shell::App app() { return desktop_.app(); }
  std::shared_ptr<shell::headless::SimTray> tray() { return desktop_.tray(kTrayIconId); }
  std::string settings_file() {
    std::ifstream in(desktop_.data_root() / kIdentifier / "settings.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : desktop_.events("updater:status")) out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<FakeFeed> feed;

 private:
  shell::headless::Desktop desktop_;
};

// The menu as lines: "---", "[x] id text", "id text (disabled)".
inline std::vector<std::string> describe(const std::vector<shell::MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    switch (i.kind) {
      case shell::MenuItem::Kind::separator:
        out.push_back("---");
        break;
      case shell::MenuItem::Kind::check:
        out.push_back("[" + std::string(i.checked ? "x" : " ") + "] " + i.id + " " + i.text);
        break;
      case shell::MenuItem::Kind::item:
        out.push_back(i.id + " " + i.text + (i.enabled ? "" : " (disabled)"));
        break;
    }
  }
  return out;
}

}  // namespace tray
