// The update path of the Windows program, without its desktop: checks a
// release feed, downloads and verifies the artifact and hands the installer's
// start to the desktop, which ends the process with 0. The desktop here is the
// headless one, so the probe then starts the recorded installer itself through
// the Windows shell, as the Win32 desktop does, and ends with the recorded code.
//
//   update_probe FEED-URL PUBKEY-BASE64 CA-FILE RUNNING-VERSION [PROGRAM ARGUMENTS…]
//
// Prints the installer's command line on standard output; an error as
// "update_probe: <text>" on standard error, with status 3.

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "shell/headless/desktop.hpp"
#include "shell/update/updater.hpp"
#include "shell/windows.hpp"
#include "test_app.hpp"
#include "tray/update_facility.hpp"

namespace {

int fail(const std::string& text) {
  std::cerr << "update_probe: " << text << std::endl;
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: update_probe FEED-URL PUBKEY CA-FILE VERSION [ARGS…]");
  shell::update::Options options;
  options.current_version = argv[4];
  options.settings.endpoints = {argv[1]};
  options.settings.pubkey = argv[2];
  options.platform = tray::running_platform();
  options.package_name = "veltro-tessera";
  options.forwarded_args.assign(argv + 5, argv + argc);
  options.test_ca_file = std::filesystem::path(argv[3]);
  auto updater = shell::update::Updater::build(options);
  if (!updater) return fail(updater.error());
  auto update = updater->check();
  if (!update) return fail(update.error());
  if (!*update) return fail("no update offered");

  shell::headless::Desktop desktop;
  const shell::App app = shell::testing::start_app(desktop, {});
  std::promise<std::optional<std::string>> done;
  auto spawned = app.spawn("update", [&] {
    std::optional<std::string> error;
    struct Done {
      std::promise<std::optional<std::string>>& p;
      std::optional<std::string>& e;
      ~Done() { p.set_value(e); }
    } guard{done, error};
    auto r = updater->download_and_install(**update, app, {}, {}, {});
    if (!r) error = r.error();
  });
  if (!spawned) return fail(spawned.error());
  auto result = done.get_future();
  if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return fail("no answer");
  if (auto error = result.get()) return fail(*error);
  if (desktop.running()) desktop.request_exit();
  desktop.wait_exit();

  const auto launches = desktop.installers();
  const auto ended = desktop.ended_process();
  if (launches.size() != 1 || !ended) return fail("the updater did not hand over to an installer");
  std::string line = launches[0].file.string();
  for (const auto& p : launches[0].params) line += " " + p;
  std::cout << line << std::endl;
  if (auto started = shell::windows::start_installer(launches[0]); !started) return fail(started.error());
  return *ended;
}
