#include "shell/update/updater.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "shell/update/artifact.hpp"
#include "shell/update/installer.hpp"
#include "shell/update/minisign.hpp"
#include "shell/url.hpp"

namespace shell::update {

namespace fs = std::filesystem;

namespace {

// A feed is a few kilobytes; anything this large is not one.
constexpr std::uint64_t kMaxFeedBytes = 16u << 20;

bool is_2xx(long status) {
  return status >= 200 && status <= 299;
}

// "30 minutes", "1 minute", "45 seconds", "300 milliseconds".
std::string duration_text(std::chrono::milliseconds d) {
  auto counted = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  const long long ms = d.count();
  // Picks the largest unit that divides evenly: 90000 ms is not a whole number of minutes and
  // becomes "90 seconds". Zero becomes "0 minutes".
  if (ms % 60000 == 0) return counted(ms / 60000, "minute");
  if (ms % 1000 == 0) return counted(ms / 1000, "second");
  return counted(ms, "millisecond");
}

// "512 MiB", "64 KiB", "1000 bytes".
std::string size_text(std::uint64_t bytes) {
  // Zero divides evenly by any unit and is kept out here, so it reads "0 bytes". 1572864 is no
  // whole number of MiB and reads "1536 KiB".
  if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The name a file is published under: the last segment of the URL's path,
// percent-decoded (the release writes "Veltro%20Setup.exe" for "Veltro Setup.exe").
std::string published_file_name(const Url& url) {
  const std::string& path = url.path();
  const std::string_view segment = std::string_view(path).substr(path.rfind('/') + 1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string name;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 && hex(segment[i + 2]) >= 0) {
      name += static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2]));
      i += 2;
    } else {
      name += segment[i];
    }
  }
  return name;
}

// Removes a whole run of "v", so "v1.2.3" becomes "1.2.3". A text of nothing else becomes empty,
// which parse_version refuses.
std::string_view without_leading_v(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
  return text;
}

}  // namespace

// VT_UPDATER_VERSION must expand to a string literal, because the compiler joins the two.
std::string default_user_agent() {
  return "veltro-updater/" VT_UPDATER_VERSION;
}

// An empty endpoint list passes here; build is what refuses it. The public key is not looked at
// until a download starts.
Result<void> validate_config(const UpdaterSettings& settings) {
  for (const auto& endpoint : settings.endpoints) {
    // Placeholders are not URL syntax; any values will do for the check.
    const auto url = Url::parse(fill_endpoint(endpoint, "0.0.0", Platform{"os", "arch", "kind"}));
    if (!url) return error("The configured updater endpoint is not an absolute URL: `" + endpoint + "`");
    if (url->scheme() != "https" && !settings.dangerous_insecure_transport_protocol) {
      return error("The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  // The later calls of parse_install_mode(...).value() rely on this check having passed.
  if (!parse_install_mode(settings.windows_install_mode)) {
    return error("The configured updater install mode `" + settings.windows_install_mode +
                 "` is not one of \"passive\", \"basicUi\" and \"quiet\".");
  }
  return success();
}

Updater::Updater(Options options, Version current)
    : options_(std::move(options)), current_(std::move(current)) {}

Result<Updater> Updater::build(Options options) {
  if (options.settings.endpoints.empty()) return error("Updater does not have any endpoints set.");
  if (auto r = validate_config(options.settings); !r) return r.error_value();
  // The "v" is dropped for parsing only: options_.current_version keeps the text as given, and
  // check fills that into the endpoint.
  auto current = parse_version(without_leading_v(options.current_version));
  if (!current) return with_prefix("invalid running version:", current.error_value());
  return Updater(std::move(options), std::move(*current));
}

HttpClientOptions Updater::http_options() const {
  const auto& s = options_.settings;
  return HttpClientOptions{
      .user_agent = options_.user_agent,
      .allow_http = s.dangerous_insecure_transport_protocol,
      .accept_invalid_certs = s.dangerous_accept_invalid_certs,
      .accept_invalid_hostnames = s.dangerous_accept_invalid_hostnames,
      .ca_file = options_.test_ca_file,
  };
}

// An empty optional means there is nothing newer, which is not an error.
Result<std::optional<Update>> Updater::check() const {
  const HttpClientOptions http = http_options();
  // One limit for all endpoints together.
  const HttpLimits limits{
      .max_body = kMaxFeedBytes,
      .deadline = std::chrono::steady_clock::now() + options_.feed_time_limit,
      .too_slow = "Fetching the release feed took longer than the " +
                  duration_text(options_.feed_time_limit) + " allowed",
  };
  // Holds the latest transport or parse error, reported only if no endpoint gives a release.
  std::optional<Error> remembered;
  std::optional<Release> release;
  for (const auto& endpoint : options_.settings.endpoints) {
    const std::string url = fill_endpoint(endpoint, options_.current_version, options_.platform);
    auto response = http_get(http, url, "application/json", {}, limits);
    if (!response) {
      remembered = response.error_value();
      continue;
    }
    // 204 is an answer, not a failure: it ends the search even if an earlier endpoint failed, and
    // later ones are not asked.
    if (response->status == 204) return std::optional<Update>();
    // Other statuses are skipped without an error of their own.
    if (!is_2xx(response->status)) continue;
    auto parsed = parse_release_text(response->body);
    if (!parsed) {
      remembered = parsed.error_value();
      continue;
    }
    release = std::move(*parsed);
    // The first feed that parses wins, whatever its version; later endpoints are not compared with
    // it.
    break;
  }
  // If the first endpoint times out and the second answers 404, the timeout is reported. The
  // general message appears when there were bad statuses alone.
  if (!release)
    return remembered ? *remembered : error("Could not fetch a valid release JSON from the remote");

  // Strictly greater, so neither the running version nor an older one is offered.
  const bool newer = release->version > current_;
  // A document without an entry for this platform is an error even when it
  // offers nothing newer.
  auto entry = choose_entry(*release, platform_keys(options_.platform));
  if (!entry) return entry.error_value();
  if (!newer) return std::optional<Update>();
  return std::optional<Update>(
      Update{release->version_text, std::move(entry->url), std::move(entry->signature), release->document});
}

Result<std::string> Updater::download_verified(const Update& update, const ChunkCallback& on_chunk,
                                               const std::function<void()>& on_finish) const {
  const auto url = Url::parse(update.download_url);
  if (!url) return error("The update's download URL is not an absolute URL: `" + update.download_url + "`");
  if (url->scheme() != "https" && !options_.settings.dangerous_insecure_transport_protocol) {
    return error("The update's download URL must use a secure protocol like `https`.");
  }
  // Everything the signature holds is checked before any byte is fetched: a
  // forged one costs no download, and a genuine one made for another program,
  // version or file (an older release offered as this one) is refused.
  auto check = SignatureCheck::start(options_.settings.pubkey, update.signature);
  if (!check) return check.error_value();
  const ReleaseBinding expected{options_.package_name, update.version, published_file_name(*url)};
  if (auto r = check_release_binding(check->trusted_comment(), expected); !r) return r.error_value();

  const HttpLimits limits{
      .max_body = options_.max_artifact_bytes,
      .too_large = "The update is larger than the " + size_text(options_.max_artifact_bytes) + " allowed",
      .deadline = std::chrono::steady_clock::now() + options_.download_time_limit,
      .too_slow = "Downloading the update took longer than the " +
                  duration_text(options_.download_time_limit) + " allowed",
  };
  auto response = http_get(
      http_options(), update.download_url, "application/octet-stream",
      [&](std::string_view chunk, std::optional<std::uint64_t> total) {
        check->update(chunk);
        if (on_chunk) on_chunk(chunk.size(), total);
      },
      limits);
  if (!response) return response.error_value();
  if (!is_2xx(response->status)) {
    return error("Download request failed with status: " + status_text(response->status));
  }
  if (on_finish) on_finish();
  if (auto r = check->finish(response->body); !r) return r.error_value();
  return std::move(response->body);
}

Result<void> Updater::download_and_install(const Update& update, const App& app, ChunkCallback on_chunk,
                                           std::function<void()> on_finish,
                                           std::function<void()> pre_exit_hook) const {
  auto bytes = download_verified(update, on_chunk, on_finish);
  if (!bytes) return bytes.error_value();

  fs::path parent = options_.temp_dir;
  if (parent.empty()) {
    std::error_code ec;
    parent = fs::temp_directory_path(ec);
    if (ec) return error("temporary folder: " + ec.message());
  }
  auto staged = stage_artifact(*bytes, parent);
  if (!staged) return staged.error_value();

  // The new folder that holds the staged installer (an archive's, too).
  struct RemoveStaged {
    fs::path folder;
    ~RemoveStaged() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  };
  const fs::path staging = parent / *staged->path.lexically_relative(parent).begin();
  if (staged->kind == InstallerKind::deb) {
    RemoveStaged remove{staging};
    // The privileged step gets only the program's own package at the version
    // offered, though anything signed with the key would pass the signature.
    auto fields = read_package_fields(staged->path);
    if (!fields) return fields.error_value();
    if (auto r = check_package_fields(*fields, options_.package_name, update.version); !r) return r;
    // The helper checks all of it again, on a copy the user cannot reach.
    const auto launch = package_install_launch(
        {.package_file = staged->path,
         .version = update.version,
         .file = published_file_name(*Url::parse(update.download_url)),
         .signature = update.signature},
        parse_install_mode(options_.settings.windows_install_mode).value(), options_.package_name);
    auto installed = app.start_installer(launch);
    if (!installed) return installed.error_value();
    return success();
  }
  if (options_.platform.installer_kind == "deb") {
    // Would end the program for nothing, at every start while the feed offers it.
    RemoveStaged remove{staging};
    return error("the update is a Windows installer, which cannot be installed here");
  }

  if (pre_exit_hook) pre_exit_hook();
  const char* systemroot = std::getenv("SYSTEMROOT");
  const auto launch = installer_launch(staged->kind, staged->path,
                                       parse_install_mode(options_.settings.windows_install_mode).value(),
                                       options_.forwarded_args, options_.settings.installer_args,
                                       systemroot ? std::optional<std::string>(systemroot) : std::nullopt);
  // The process ends either way; a failed start has nobody left to tell.
  (void)app.start_installer(launch);
  app.end_process(0);
  return success();
}

}  // namespace shell::update
