// The update path of the Windows program, without its desktop: checks a
// release feed, downloads and verifies the artifact and hands the installer's
// start to the desktop, which ends the process with 0. The desktop here is the
// headless one, so the probe then starts the recorded installer itself through
// the Windows shell, as the Win32 desktop does, and ends with the recorded code.
//
//   update_probe FEED-URL PUBKEY-BASE64 CA-FILE RUNNING-VERSION [PROGRAM ARGUMENTS…]
//
// VT_FEED_TIME_LIMIT_MS and VT_MAX_ARTIFACT_BYTES, when set, replace the
// updater's limits; VT_ACCEPT_INVALID_CERTS=1 sets the configuration's switch.
//
// CA-FILE (PEM, or "-" for none) is added to the user's root store first: the
// program trusts what the system trusts, so the test's authority goes there.
//
// Prints the installer's command line on standard output; an error as
// "update_probe: <text>" on standard error, with status 3.

#include <windows.h>
// After windows.h:
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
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

// Under Wine the root store takes the certificate without asking (Windows
// would ask the user).
std::optional<std::string> trust(const std::string& pem_file) {
  std::ifstream in(pem_file, std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                            &size, nullptr, nullptr)) {
    return "cannot read " + pem_file;
  }
  std::string der(size, '\0');
  CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  if (!CertAddEncodedCertificateToSystemStoreW(L"ROOT", reinterpret_cast<const BYTE*>(der.data()), size)) {
    return "cannot add " + pem_file + " to the root store";
  }
  return std::nullopt;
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
  if (const char* ms = std::getenv("VT_FEED_TIME_LIMIT_MS")) {
    options.feed_time_limit = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
  }
  if (const char* invalid = std::getenv("VT_ACCEPT_INVALID_CERTS")) {
    options.settings.dangerous_accept_invalid_certs = std::string(invalid) == "1";
  }
  if (const char* bytes = std::getenv("VT_MAX_ARTIFACT_BYTES")) {
    options.max_artifact_bytes = std::strtoull(bytes, nullptr, 10);
  }
  if (std::string(argv[3]) != "-") {
    if (auto failed = trust(argv[3])) return fail(*failed);
  }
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
