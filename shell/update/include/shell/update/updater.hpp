#pragma once

// The update facility: checks the release feed for a newer version, then
// downloads, verifies and starts the installer and ends the process.
//
//   auto updater = shell::update::Updater::build({.current_version = "2.0.6",
//                                                 .settings = app.context().updater,
//                                                 .platform = {"windows", "x86_64", "nsis"}});
//   auto update = updater->check();            // an update, nothing, or an error
//   if (update && *update) updater->download_and_install(**update, app, on_chunk, on_finish, hook);
//
// Every call blocks on network I/O: call it from a worker thread, never from
// the UI thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/result.hpp"
#include "shell/update/feed.hpp"
#include "shell/update/http.hpp"
#include "shell/update/semver.hpp"

namespace shell::update {

// "veltro-updater/<program version>".
std::string default_user_agent();

// Start-up check of the configuration: every endpoint an absolute HTTPS URL
// (or http with dangerous_insecure_transport_protocol) and a known Windows
// install mode.
Result<void> validate_config(const UpdaterSettings& settings);

struct Options {
  std::string current_version;
  UpdaterSettings settings;
  Platform platform;
  std::vector<std::string> forwarded_args;  // the program's arguments without its path
  std::string user_agent = default_user_agent();
  std::filesystem::path temp_dir;  // empty: the system's temporary folder
  // The program's package name: every signature's trusted comment must name
  // it (with the offered version and the file), and a Debian package's own
  // fields must too.
  std::string package_name;
  // A release host that trickles bytes or never stops sending must not keep
  // the updater busy, nor its memory growing.
  std::chrono::milliseconds feed_time_limit = std::chrono::minutes(1);
  std::chrono::milliseconds download_time_limit = std::chrono::minutes(30);
  std::uint64_t max_artifact_bytes = std::uint64_t{512} << 20;
  // Tests only: the one certificate authority trusted, in place of the system's.
  std::optional<std::filesystem::path> test_ca_file;
};

struct Update {
  std::string version;  // leading "v"s removed
  std::string download_url;
  std::string signature;
  nlohmann::json document;  // as received
};

// Bytes of the current chunk; the announced total size when the server gave one.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails with "Updater does not have any endpoints set." without endpoints,
  // and on an invalid configuration or running version.
  static Result<Updater> build(Options options);

  // Fetches the feed (endpoints in order): an update when it offers a newer
  // version, nothing when not.
  Result<std::optional<Update>> check() const;

  // Downloads the artifact into memory and verifies its signature. Whatever
  // needs no byte of it (key, trusted comment, what the comment names) is
  // checked before the request. For prehashed signatures the hash runs while
  // the bytes arrive. on_finish runs once the last byte is in, before the
  // final check.
  Result<std::string> download_verified(const Update& update, const ChunkCallback& on_chunk,
                                        const std::function<void()>& on_finish) const;

  // download_verified, then writes the installer to a new private temporary
  // folder, runs pre_exit_hook, starts the installer and ends the process with
  // status 0: on success it does not return. A Debian package is installed
  // instead, waited for, and success returned (the caller restarts the
  // program); its failure comes back as an error. Nothing is written before
  // the signature has been verified.
  Result<void> download_and_install(const Update& update, const App& app, ChunkCallback on_chunk,
                                    std::function<void()> on_finish,
                                    std::function<void()> pre_exit_hook) const;

  const Options& options() const { return options_; }

 private:
  Updater(Options options, Version current);
  HttpClientOptions http_options() const;

  Options options_;
  Version current_;
};

}  // namespace shell::update
