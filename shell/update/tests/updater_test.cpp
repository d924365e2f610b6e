#include "shell/update/updater.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "shell/headless/desktop.hpp"
#include "shell/update/package_helper.hpp"
#include "test_app.hpp"

namespace shell::update {
namespace {

namespace fs = std::filesystem;
using namespace shell::update::testing;
using nlohmann::json;

// The default signature serves tests that stop at the check, which hands the text on without
// verifying it. Tests that install pass a real one.
json entry(const std::string& url, const std::string& signature = "c2ln") {
  return {{"url", url}, {"signature", signature}};
}

// The keys of `platforms` name a system, an architecture and optionally an installer kind, such as
// "windows-x86_64-nsis" or "windows-x86_64".
json feed(const std::string& version, const json& platforms) {
  return {{"version", version},
          {"notes", "Fixes"},
          {"pub_date", "2026-12-14T12:00:00Z"},
          {"platforms", platforms}};
}

// An address where nothing listens.
std::string refused_url() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 reserves a free port and getsockname tells its number. The socket is closed
  // without ever listening, so a connection to that port is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json";
}

class UpdaterTest : public ::testing::Test {
 protected:
  Options options(std::vector<std::string> endpoints = {}) {
    Options o;
    o.current_version = "2.0.6";
    o.settings.endpoints =
        endpoints.empty() ? std::vector<std::string>{server.url("/latest.json")} : endpoints;
    o.settings.pubkey = signing_key().pubkey_base64;
    o.platform = {"windows", "x86_64", "nsis"};
    o.package_name = "veltro-tessera";
    o.forwarded_args = {"--start-minimised"};
    o.temp_dir = temp;
    o.test_ca_file = pki().ca;
    return o;
  }

  // A failed build comes back as the error of the check, so callers have a single result to look
  // at.
  Result<std::optional<Update>> check(const Options& o) {
    auto updater = Updater::build(o);
    if (!updater) return updater.error_value();
    return updater->check();
  }
  // Replaces whatever /latest.json served before and builds a new updater, so it can be called
  // repeatedly within one test.
  Result<std::optional<Update>> check_feed(const json& document, std::string current = "2.0.6") {
    server.serve("/latest.json", ok(document.dump()));
    Options o = options();
    o.current_version = std::move(current);
    return check(o);
  }

  // HTTPS rather than plain HTTP, because the updater refuses http endpoints by default.
  LocalServer server{pki().good};
  fs::path temp = fresh_dir("temp");
};

// ---------------------------------------------------------------- check

TEST_F(UpdaterTest, OffersOnlyNewerVersions) {
  // An offer that is not newer is a successful check without an update, not an error. Leading v's
  // are dropped from the reported version, so "vv2.0.7" is offered as "2.0.7". A pre-release ranks
  // below its release: 2.0.7-beta.1 is newer than 2.0.6 but older than 2.0.7.
  const struct {
    const char* current;
    const char* offered;
    std::optional<std::string> update;
  } cases[] = {
      {"2.0.6", "2.0.7", "2.0.7"},
      {"2.0.6", "v2.0.7", "2.0.7"},
      {"2.0.6", "vv2.0.7", "2.0.7"},
      {"2.0.6", "2.0.6", std::nullopt},
      {"2.0.6", "v2.0.6", std::nullopt},
      {"2.0.6", "2.0.5", std::nullopt},
      {"2.0.6", "2.0.7-beta.1", "2.0.7-beta.1"},
      {"2.0.7", "2.0.7-beta.1", std::nullopt},
  };
  for (const auto& c : cases) {
    const json doc = feed(c.offered, {{"windows-x86_64-nsis", entry("https://h/setup.exe", "c2ln")}});
    auto r = check_feed(doc, c.current);
    ASSERT_TRUE(r) << c.offered << ": " << r.error();
    // Has to be an ASSERT: the lines below dereference the update whenever the row expects one.
    ASSERT_EQ(r->has_value(), c.update.has_value()) << c.current << " vs " << c.offered;
    if (!c.update) continue;
    EXPECT_EQ((*r)->version, *c.update);
    EXPECT_EQ((*r)->download_url, "https://h/setup.exe");
    EXPECT_EQ((*r)->signature, "c2ln");
    // The feed document is handed on whole, including fields that the check itself does not
    // report, such as the notes.
    EXPECT_EQ((*r)->document, doc);
  }
}

TEST_F(UpdaterTest, ChoosesThePlatformEntryOrFails) {
  const std::string kFallback =
      "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
      "response `platforms` object";
  // Carries both forms at once with different addresses, so the result shows which one was used:
  // the platforms object wins over the top-level url.
  json both_forms = feed("2.0.7", {{"windows-x86_64", entry("https://h/from-platforms.exe")}});
  both_forms["url"] = "https://h/top-level.exe";
  both_forms["signature"] = "dG9w";
  json bad_date = feed("2.0.7", {{"windows-x86_64-nsis", entry("https://h/setup.exe")}});
  // A date without a time is 10 characters long, positions 0 to 9, so the parser misses its 'T' at
  // position 10.
  bad_date["pub_date"] = "2026-12-14";

  // The row that offers 2.0.6, the running version, still fails for want of a platform entry: a
  // missing entry is an error even when there is nothing newer to install.
  const struct {
    const char* name;
    json document;
    std::string url_or_error;
    bool ok;
  } cases[] = {
      {"second key", feed("2.0.7", {{"windows-x86_64", entry("https://h/plain.exe")}}), "https://h/plain.exe",
       true},
      {"kind first",
       feed("2.0.7", {{"windows-x86_64", entry("https://h/plain.exe")},
                      {"windows-x86_64-nsis", entry("https://h/nsis.exe")}}),
       "https://h/nsis.exe", true},
      {"platforms beside a top-level url", both_forms, "https://h/from-platforms.exe", true},
      {"flat form",
       {{"version", "2.0.7"}, {"url", "https://h/flat.exe"}, {"signature", "c2ln"}},
       "https://h/flat.exe",
       true},
      {"only another kind", feed("2.0.7", {{"windows-x86_64-msi", entry("https://h/a.msi")}}), kFallback,
       false},
      {"only another kind, same version", feed("2.0.6", {{"windows-x86_64-msi", entry("https://h/a.msi")}}),
       kFallback, false},
      {"flat form without signature",
       {{"version", "2.0.7"}, {"url", "https://h/flat.exe"}},
       "the `signature` field was not set on the updater response",
       false},
      {"unparsable pub_date", bad_date, "invalid value for `pub_date`: expected 'T' at position 10", false},
  };
  for (const auto& c : cases) {
    auto r = check_feed(c.document);
    if (c.ok) {
      ASSERT_TRUE(r && r->has_value()) << c.name << ": " << r.error();
      EXPECT_EQ((*r)->download_url, c.url_or_error) << c.name;
    } else {
      // The error is compared in full, because these texts are what the caller gets to see.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.url_or_error) << c.name;
    }
  }
}

TEST_F(UpdaterTest, NoContentMeansNoUpdateEvenWithABody) {
  LocalServer second(pki().good);
  // Version 9.0.0 would be offered if the body of the 204 reply were read or if the second
  // endpoint were asked.
  const json newer = feed("9.0.0", {{"windows-x86_64", entry("https://h/s.exe")}});
  server.serve("/latest.json", status(204, "No Content", newer.dump()));
  second.serve("/latest.json", ok(newer.dump()));
  auto r = check(options({server.url("/latest.json"), second.url("/latest.json")}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  // A 204 is a final answer, so the endpoints after it are not tried.
  EXPECT_TRUE(second.seen().empty());
}

TEST_F(UpdaterTest, FeedRequestCarriesHeadersAndFilledPlaceholders) {
  // The reply is registered only for the fully filled target, so a placeholder left as it was
  // would get a 404 and fail the check. The endpoint mixes plain braces with percent-encoded ones
  // in upper and lower case; all of them must be replaced. The 204 spares the test a feed
  // document.
  server.serve("/feed/windows/x86_64/2.0.6/nsis/latest.json", status(204, "No Content"));
  ASSERT_TRUE(
      check(options({server.url("/feed/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/"
                                "%7b%7bbundle_type%7d%7d/latest.json")})));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/feed/windows/x86_64/2.0.6/nsis/latest.json");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "veltro-updater/" + std::string(VT_TEST_VERSION));
}

TEST_F(UpdaterTest, TriesEndpointsInOrderAndReportsTheLastError) {
  const std::string valid = feed("2.0.7", {{"windows-x86_64", entry("https://h/s.exe")}}).dump();
  server.serve("/valid", ok(valid));
  // The body is a valid feed, so this endpoint would yield an update if the status were ignored.
  server.serve("/500", status(500, "Internal Server Error", valid));
  server.serve("/404", status(404, "Not Found"));
  server.serve("/not-json", ok("<html>"));
  // Well-formed JSON that lacks the version: it fails as a document, not as a transfer.
  server.serve("/no-version", ok(R"({"url": "https://h/s.exe", "signature": "s"})"));
  const std::string refused = refused_url();
  // Only the beginning is fixed; what follows the colon comes from the transport and is not
  // compared.
  const std::string refused_error = "request to " + refused + " failed: ";

  // A failed status is skipped without being remembered, while an unusable document or a failed
  // connection is. The last remembered error is reported only if no endpoint delivers a document:
  // "/no-version" followed by "refused" ends in the connection error, and adding "/valid" at the
  // end would turn either into an update. Refused addresses are absent from `asked` because no
  // server sees them.
  const struct {
    const char* name;
    std::vector<std::string> targets;  // "refused": the address where nothing listens
    std::vector<std::string> asked;
    std::string error;  // empty: an update; ends with ':': a prefix
  } cases[] = {
      {"skips a failed status", {"/500", "/valid"}, {"/500", "/valid"}, ""},
      {"stops at the first document", {"/valid", "/500"}, {"/valid"}, ""},
      {"statuses alone leave no error",
       {"/404", "/500"},
       {"/404", "/500"},
       "Could not fetch a valid release JSON from the remote"},
      {"a bad document is remembered past a status",
       {"/not-json", "/500"},
       {"/not-json", "/500"},
       "the release JSON could not be read:"},
      {"a connection failure is remembered", {"refused", "/404"}, {"/404"}, refused_error},
      {"the last error wins", {"/no-version", "refused"}, {"/no-version"}, refused_error},
      {"a later document wins over an error",
       {"refused", "/no-version", "/valid"},
       {"/no-version", "/valid"},
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> endpoints;
    for (const auto& t : c.targets) endpoints.push_back(t == "refused" ? refused : server.url(t));
    // The log still holds the requests of earlier rows, so only the entries from this index on
    // belong to this one.
    const std::size_t before = server.seen().size();
    auto r = check(options(endpoints));
    if (c.error.empty()) {
      ASSERT_TRUE(r && r->has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    }
    std::vector<std::string> asked;
    const auto seen = server.seen();
    for (std::size_t i = before; i < seen.size(); ++i) asked.push_back(seen[i].target);
    // Compares the order as well as the set, which also shows that nothing is asked after a valid
    // document.
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

// ---------------------------------------------------------------- transport

TEST_F(UpdaterTest, VerifiesTlsUnlessTheMatchingSwitchIsOn) {
  const std::string doc = feed("2.0.7", {{"windows-x86_64", entry("https://h/s.exe")}}).dump();
  // The two switches are independent. Accepting invalid certificates lets the self-signed one
  // through but not a certificate for another host, and accepting invalid host names lets that one
  // through while its issuer is still checked.
  const struct {
    const char* name;
    LocalServer::Tls cert;
    bool trust_test_ca;
    bool accept_invalid_certs;
    bool accept_invalid_hostnames;
    bool ok;
  } cases[] = {
      {"trusted", pki().good, true, false, false, true},
      {"test authority not given", pki().good, false, false, false, false},
      {"self-signed", pki().self_signed, true, false, false, false},
      {"self-signed, invalid certificates accepted", pki().self_signed, true, true, false, true},
      {"other host name", pki().wrong_host, true, false, false, false},
      {"other host name, invalid certificates accepted", pki().wrong_host, true, true, false, false},
      {"other host name, invalid host names accepted", pki().wrong_host, true, false, true, true},
  };
  for (const auto& c : cases) {
    // The certificate is fixed when a server is constructed, so each row needs its own.
    LocalServer tls(c.cert);
    tls.serve("/latest.json", ok(doc));
    Options o = options({tls.url("/latest.json")});
    // Without this file the certificate of the test authority counts as issued by an unknown
    // party.
    if (!c.trust_test_ca) o.test_ca_file.reset();
    o.settings.dangerous_accept_invalid_certs = c.accept_invalid_certs;
    o.settings.dangerous_accept_invalid_hostnames = c.accept_invalid_hostnames;
    auto r = check(o);
    if (c.ok) {
      EXPECT_TRUE(r && r->has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with("request to " + tls.url("/latest.json") + " failed: ")) << r.error();
    }
  }
}

TEST_F(UpdaterTest, FollowsRedirectsOnlyToHttps) {
  LocalServer plain(std::nullopt);
  // Both servers offer the same update, so the outcome depends only on whether the redirect is
  // followed.
  const std::string doc = feed("2.0.7", {{"windows-x86_64", entry("https://h/s.exe")}}).dump();
  plain.serve("/latest.json", ok(doc));
  server.serve("/moved", ok(doc));
  server.serve("/to-https", redirect(server.url("/moved")));
  server.serve("/to-http", redirect(plain.url("/latest.json")));

  auto https = check(options({server.url("/to-https")}));
  EXPECT_TRUE(https && https->has_value()) << https.error();

  auto refused = check(options({server.url("/to-http")}));
  ASSERT_FALSE(refused);
  // The error names the address that was asked first, not the one the redirect points to.
  EXPECT_TRUE(refused.error().starts_with("request to " + server.url("/to-http") + " failed: "))
      << refused.error();
  // The redirect is turned down before any request reaches the plain server.
  EXPECT_TRUE(plain.seen().empty());

  Options insecure = options({server.url("/to-http")});
  // The setting that allows http endpoints also allows a redirect to http.
  insecure.settings.dangerous_insecure_transport_protocol = true;
  auto followed = check(insecure);
  EXPECT_TRUE(followed && followed->has_value()) << followed.error();
  // Exactly one request: the refused attempt above added none.
  EXPECT_EQ(plain.seen().size(), 1u);
}

// ---------------------------------------------------------------- configuration

TEST(ValidateConfig, EndpointsMustBeHttpsAndTheModeKnown) {
  auto settings = [](std::string endpoint, bool insecure = false, std::string mode = "passive") {
    UpdaterSettings s;
    // The endpoint under test comes second, behind a valid one, so checking only the first would
    // miss it.
    s.endpoints = {"https://releases.example/releases/latest/download/latest.json", std::move(endpoint)};
    s.dangerous_insecure_transport_protocol = insecure;
    s.windows_install_mode = std::move(mode);
    return s;
  };
  const std::string kSecure = "The configured updater endpoint must use a secure protocol like `https`.";
  const struct {
    const char* name;
    UpdaterSettings settings;
    std::string error;
  } cases[] = {
      {"https", settings("https://h/latest.json"), ""},
      {"placeholders", settings("https://h/{{target}}/%7B%7Barch%7D%7D/latest.json"), ""},
      {"http", settings("http://h/latest.json"), kSecure},
      {"HTTP upper case", settings("HTTP://h/latest.json"), kSecure},
      {"ftp", settings("ftp://h/latest.json"), kSecure},
      {"http, insecure allowed", settings("http://h/latest.json", true), ""},
      {"not a URL", settings("releases/latest.json"),
       "The configured updater endpoint is not an absolute URL: `releases/latest.json`"},
      {"basicUi", settings("https://h/x", false, "basicUi"), ""},
      {"quiet", settings("https://h/x", false, "quiet"), ""},
      {"unknown mode", settings("https://h/x", false, "silent"),
       "The configured updater install mode `silent` is not one of \"passive\", \"basicUi\" and \"quiet\"."},
  };
  for (const auto& c : cases) {
    auto r = validate_config(c.settings);
    // The rows without an error rely on a successful result reporting an empty error text.
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(UpdaterTest, BuildNeedsEndpointsAValidConfigAndVersion) {
  // Cleared only after the call, since options() would replace an empty list with the server's
  // address.
  Options none = options();
  none.settings.endpoints.clear();
  EXPECT_EQ(Updater::build(none).error(), "Updater does not have any endpoints set.");

  Options http = options({"http://127.0.0.1/latest.json"});
  EXPECT_EQ(Updater::build(http).error(),
            "The configured updater endpoint must use a secure protocol like `https`.");

  Options version = options();
  // A version needs three numbers; "2.0" stops after the minor one, and the build already fails on
  // it.
  version.current_version = "2.0";
  EXPECT_EQ(Updater::build(version).error(),
            "invalid running version: unexpected end of input after the minor version number");
}

// ---------------------------------------------------------------- download and install

// A signature of `bytes` as the release makes it: for this program at
// `version`, published as `file`.
std::string release_signature(const std::string& bytes, const std::string& version, const std::string& file,
                              SignOptions sign = {}) {
  sign.trusted_comment = release_comment("veltro-tessera", version, file);
  return base64(minisign_sign(signing_key(), bytes, sign));
}

// What one download_and_install on a headless app did.
struct InstallRun {
  // Stays false when the process was ended from within the call, because that unwinds the thread
  // before the line that sets it.
  bool returned = false;
  std::optional<std::string> error;  // when it returned one
  std::vector<InstallerLaunch> installers;
  // The exit code if the updater ended the process; empty if the program runs on.
  std::optional<int> ended;
  std::vector<std::string> steps;  // "chunk", "finish", "hook", in order (chunks collapsed)
  // The sum of the sizes passed to the chunk callback, to be compared with the size of the
  // artifact.
  std::uint64_t chunk_bytes = 0;
  std::optional<std::uint64_t> total;
  // How many installers had been launched when the hook ran. Zero on a run that did launch one
  // proves that the hook came first.
  std::size_t installers_at_hook = 0;
  std::vector<std::string> thread_failures;
};

// Runs the install on an app thread as the program would, waits for it to finish or to be unwound,
// shuts the desktop down and returns what was recorded. With `installer_fails`, launching the
// installer fails with that text.
InstallRun install(const Updater& updater, const Update& update,
                   std::optional<std::string> installer_fails = std::nullopt) {
  headless::Desktop desktop;
  if (installer_fails) desktop.fail("installer", installer_fails);
  const App app = shell::testing::start_app(desktop, {});
  InstallRun run;
  std::mutex mu;
  std::promise<void> done;
  auto step = [&](const std::string& s) {
    std::lock_guard lock(mu);
    // Only the latest step is compared, so any number of chunks in a row gives one entry, but a
    // chunk arriving after "finish" would show up as a further one.
    if (run.steps.empty() || run.steps.back() != s) run.steps.push_back(s);
  };
  auto spawned = app.spawn("update", [&] {
    // Set also when end_process unwinds this thread.
    struct Done {
      // The guard is the first object in the thread's function and so the last one destroyed: the
      // record is complete and the lock released before the waiting thread goes on.
      std::promise<void>& p;
      ~Done() { p.set_value(); }
    } guard{done};
    auto r = updater.download_and_install(
        update, app,
        [&](std::size_t chunk, std::optional<std::uint64_t> total) {
          step("chunk");
          std::lock_guard lock(mu);
          run.chunk_bytes += chunk;
          run.total = total;
        },
        [&] { step("finish"); },
        [&] {
          step("hook");
          // Read inside the hook, since afterwards the launch could no longer be told from an
          // earlier one.
          run.installers_at_hook = desktop.installers().size();
        });
    std::lock_guard lock(mu);
    run.returned = true;
    if (!r) run.error = r.error();
  });
  EXPECT_TRUE(spawned) << spawned.error();
  // The time limit turns a hanging install into a failed expectation that names this line.
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // If the updater ended the process, the desktop is no longer running. Otherwise it has to be
  // asked to exit, or wait_exit() would have nothing to wait for.
  if (desktop.running()) desktop.request_exit();
  EXPECT_TRUE(desktop.wait_exit().has_value());
  // Collected after the exit, so launches and thread failures from the whole run are included.
  run.installers = desktop.installers();
  run.ended = desktop.ended_process();
  run.thread_failures = desktop.thread_failures();
  return run;
}

TEST_F(UpdaterTest, InstallsTheVerifiedArtifactAndEndsTheProcess) {
  const std::string setup = "MZ" + std::string(700 * 1024, 's');
  const std::string package = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(300 * 1024, 'm');
  const std::string archive = make_zip({{"readme.txt", "hi"}, {"bundle/Veltro Setup.exe", setup}});
  const struct {
    const char* name;
    std::string bytes;
    bool legacy;
    bool send_length;
    std::string published;  // as the URL writes it, and as the signature names it
    std::string file;
    std::string installer;  // inside the new temporary folder
    bool msi;
  } cases[] = {
      {"setup program, prehashed", setup, false, true, "Veltro%20Tessera_2.0.7_x64-setup.exe",
       "Veltro Tessera_2.0.7_x64-setup.exe", "veltro-update.exe", false},
      {"installer package, legacy signature", package, true, true, "veltro.msi", "veltro.msi",
       "veltro-update.msi", true},
      {"archive without a length", archive, false, false, "setup.zip", "setup.zip", "bundle/Veltro Setup.exe",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply artifact = ok(c.bytes);
    artifact.send_length = c.send_length;
    const std::string target = "/download/" + c.published;
    server.serve(target, artifact);
    const std::string signature = release_signature(c.bytes, "2.0.7", c.file, {.legacy = c.legacy});
    auto update = check_feed(feed("2.0.7", {{"windows-x86_64-nsis", entry(server.url(target), signature)}}));
    ASSERT_TRUE(update && update->has_value()) << update.error();
    auto updater = Updater::build(options());
    ASSERT_TRUE(updater) << updater.error();

    const InstallRun run = install(*updater, **update);
    EXPECT_FALSE(run.returned);
    EXPECT_EQ(run.error, std::nullopt);
    EXPECT_EQ(run.ended, 0);
    EXPECT_TRUE(run.thread_failures.empty()) << ::testing::PrintToString(run.thread_failures);
    EXPECT_EQ(run.steps, (std::vector<std::string>{"chunk", "finish", "hook"}));
    EXPECT_EQ(run.installers_at_hook, 0u);
    EXPECT_EQ(run.chunk_bytes, c.bytes.size());
    EXPECT_EQ(run.total, c.send_length ? std::optional<std::uint64_t>(c.bytes.size()) : std::nullopt);

    const auto seen = server.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, target);
    EXPECT_EQ(seen.back().headers.at("accept"), "application/octet-stream");
    EXPECT_EQ(seen.back().headers.at("user-agent"), default_user_agent());

    // One new private folder holding the installer.
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(temp)) dirs.push_back(e.path());
    ASSERT_EQ(dirs.size(), 1u);
    const fs::path installer = dirs[0] / c.installer;
    ASSERT_EQ(run.installers.size(), 1u);
    const InstallerLaunch& launch = run.installers[0];
    EXPECT_EQ(launch.verb, "open");
    EXPECT_TRUE(launch.show);
    if (c.msi) {
      EXPECT_EQ(read_file(installer), c.bytes);
      EXPECT_EQ(launch.params,
                (std::vector<std::string>{"/i", installer.string(), "/passive", "/promptrestart",
                                          "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="--start-minimised")"}));
    } else {
      EXPECT_EQ(read_file(installer), setup);
      EXPECT_EQ(launch.file, installer);
      EXPECT_EQ(launch.params,
                (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--start-minimised"}));
    }
    fs::remove_all(dirs[0]);
  }
}

// Anything signed with the key passes the signature: only the program's own
// package, at the version the feed offers, reaches the privileged install.
TEST_F(UpdaterTest, InstallsOnlyTheProgramsOwnPackageAtTheOfferedVersion) {
  Options o = options();
  o.platform = {"linux", "x86_64", "deb"};
  o.package_name = "veltro-tessera";
  const std::string refused = "veltro-tessera 2.0.7 as the release feed says, so it was not installed";
  const struct {
    const char* name;
    std::string package;
    std::string version;
    std::optional<std::string> installer_fails;
    std::optional<std::string> error;
  } cases[] = {
      {"the right one", "veltro-tessera", "2.0.7", std::nullopt, std::nullopt},
      {"the right one, prompt refused", "veltro-tessera", "2.0.7",
       "the administrator password was not given, so the update was not installed",
       "the administrator password was not given, so the update was not installed"},
      {"another package", "veltro-other", "2.0.7", std::nullopt,
       "the update's package is veltro-other 2.0.7, not " + refused},
      {"another version", "veltro-tessera", "2.0.8", std::nullopt,
       "the update's package is veltro-tessera 2.0.8, not " + refused},
      {"older", "veltro-tessera", "2.0.5", std::nullopt,
       "the update's package is veltro-tessera 2.0.5, not " + refused},
      {"the running version", "veltro-tessera", "2.0.6", std::nullopt,
       "the update's package is veltro-tessera 2.0.6, not " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string deb = debian_package(c.package, c.version);
    server.serve("/download/veltro-tessera_2.0.7_amd64.deb", ok(deb));
    // A careless release could sign any package as this one: the fields are checked too.
    const std::string signature = release_signature(deb, "2.0.7", "veltro-tessera_2.0.7_amd64.deb");
    server.serve(
        "/latest.json",
        ok(feed("2.0.7", {{"linux-x86_64-deb",
                           entry(server.url("/download/veltro-tessera_2.0.7_amd64.deb"), signature)}})
               .dump()));
    auto updater = Updater::build(o);
    ASSERT_TRUE(updater) << updater.error();
    auto update = updater->check();
    ASSERT_TRUE(update && update->has_value()) << update.error();

    const InstallRun run = install(*updater, **update, c.installer_fails);
    // Either way it comes back: the caller restarts, or reports and carries on.
    EXPECT_TRUE(run.returned);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.ended, std::nullopt);
    EXPECT_EQ(run.steps, (std::vector<std::string>{"chunk", "finish"}));
    const bool reaches_install = c.package == "veltro-tessera" && c.version == "2.0.7";
    if (reaches_install && !c.installer_fails) {
      ASSERT_EQ(run.installers.size(), 1u);
      const InstallerLaunch& launch = run.installers[0];
      EXPECT_EQ(launch.file, fs::path("/usr/bin/pkexec"));
      // The helper gets what it checks again: the offer and its signature.
      ASSERT_EQ(launch.params.size(), 8u);
      EXPECT_EQ(launch.params[0], "/usr/libexec/veltro-tessera/install-update");
      auto request = parse_helper_args({launch.params.begin() + 1, launch.params.end()});
      ASSERT_TRUE(request) << request.error();
      EXPECT_EQ(request->version, "2.0.7");
      EXPECT_EQ(request->file, "veltro-tessera_2.0.7_amd64.deb");
      EXPECT_EQ(request->signature, (**update).signature);
      EXPECT_EQ(request->package_file.filename(), "veltro-update.deb");
      EXPECT_EQ(request->package_file.parent_path().parent_path(), temp);
      EXPECT_TRUE(launch.wait);
      EXPECT_EQ(launch.package, "veltro-tessera");
    }
    if (!reaches_install) {
      EXPECT_TRUE(run.installers.empty());
    }
    // The staged package is gone once the install has run or was refused.
    EXPECT_TRUE(fs::is_empty(temp));
  }
}

// On Linux a Windows installer would end the program without installing
// anything, at every start while the feed offers it.
TEST_F(UpdaterTest, AWindowsInstallerOnLinuxIsRefusedAndTheProgramRunsOn) {
  const std::string setup = "MZ" + std::string(100 * 1024, 's');
  const std::string signature = release_signature(setup, "2.0.7", "artifact");
  server.serve("/download/artifact", ok(setup));
  server.serve(
      "/latest.json",
      ok(feed("2.0.7", {{"linux-x86_64", entry(server.url("/download/artifact"), signature)}}).dump()));
  Options o = options();
  o.platform = {"linux", "x86_64", "deb"};
  auto updater = Updater::build(o);
  ASSERT_TRUE(updater) << updater.error();
  auto update = updater->check();
  ASSERT_TRUE(update && update->has_value()) << update.error();
  const InstallRun run = install(*updater, **update);
  EXPECT_TRUE(run.returned);
  EXPECT_EQ(run.error, "the update is a Windows installer, which cannot be installed here");
  EXPECT_EQ(run.ended, std::nullopt);
  EXPECT_EQ(run.steps, (std::vector<std::string>{"chunk", "finish"}));  // the hook never ran
  EXPECT_TRUE(run.installers.empty());
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(UpdaterTest, FailedDownloadsAndSignaturesWriteAndStartNothing) {
  LocalServer plain(std::nullopt);
  const std::string setup = "MZ" + std::string(100 * 1024, 's');
  const std::string signature = release_signature(setup, "2.0.7", "setup.exe");
  const std::string script = "#!/bin/sh\necho not a Windows installer\n";
  const std::string slip = make_zip({{"setup.exe", setup}, {"../evil.exe", setup}});
  server.serve("/setup.exe", ok(setup));
  server.serve("/download/tampered/setup.exe", ok(setup.substr(0, setup.size() - 1) + "!"));
  server.serve("/script", ok(script));
  server.serve("/slip.zip", ok(slip));
  server.serve("/500", status(500, "Internal Server Error", setup));
  server.serve("/to-http", redirect(plain.url("/setup.exe")));
  plain.serve("/setup.exe", ok(setup));

  const std::string kFailed = "The signature verification failed";
  const struct {
    const char* name;
    std::string target;
    std::string signature;
    std::string pubkey;  // empty: the configured one
    std::string error;   // ending in ':': a prefix
  } cases[] = {
      {"missing download", "/gone/setup.exe", signature, "",
       "Download request failed with status: 404 Not Found"},
      {"server error", "/500", release_signature(setup, "2.0.7", "500"), "",
       "Download request failed with status: 500 Internal Server Error"},
      {"other key", "/setup.exe", base64(minisign_sign(other_key(), setup)), "",
       "The signature was created with a different key than the one provided"},
      {"tampered bytes", "/download/tampered/setup.exe", signature, "", kFailed},
      {"malformed key", "/setup.exe", signature, base64("untrusted comment: key\nRWQ=\n"),
       "Invalid encoding in minisign data"},
      {"signature not Base64", "/setup.exe", "%%%", "",
       "The update's `signature` cannot be decoded: it must be valid Base64 holding the contents of the "
       "signature file (.sig) that the packaging step produced"},
      {"unknown artifact after a good signature", "/script", release_signature(script, "2.0.7", "script"), "",
       "invalid updater binary format"},
      {"archive leaving its folder", "/slip.zip", release_signature(slip, "2.0.7", "slip.zip"), "",
       "the update archive holds a path that leaves its folder: `../evil.exe`"},
      {"redirect to http", "/to-http", release_signature(setup, "2.0.7", "to-http"), "",
       "request to " + server.url("/to-http") + " failed:"},
      {"http download", "http-download", signature, "",
       "The update's download URL must use a secure protocol like `https`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    if (!c.pubkey.empty()) o.settings.pubkey = c.pubkey;
    auto updater = Updater::build(o);
    ASSERT_TRUE(updater) << updater.error();
    const std::string url = c.target == "http-download" ? plain.url("/setup.exe") : server.url(c.target);
    const InstallRun run = install(*updater, Update{"2.0.7", url, c.signature, json::object()});
    ASSERT_TRUE(run.error.has_value());
    if (c.error.back() == ':') {
      EXPECT_TRUE(run.error->starts_with(c.error)) << *run.error;
    } else {
      EXPECT_EQ(*run.error, c.error);
    }
    EXPECT_TRUE(run.installers.empty());
    EXPECT_EQ(run.ended, std::nullopt);
    EXPECT_TRUE(std::find(run.steps.begin(), run.steps.end(), "hook") == run.steps.end());
    EXPECT_TRUE(fs::is_empty(temp));
  }
  EXPECT_TRUE(plain.seen().empty());
}

// A signed file of another release (an older one offered under a newer
// version: a downgrade) and a forged signature are refused before the
// download is even asked for; nothing is written or started.
TEST_F(UpdaterTest, RefusesASignatureNotMadeForTheOfferBeforeTheDownload) {
  const std::string setup = "MZ" + std::string(100 * 1024, 's');
  const std::string kFile = "veltro-tessera_2.0.7_x64-setup.exe";
  const std::string genuine = minisign_sign(
      signing_key(), setup, {.trusted_comment = release_comment("veltro-tessera", "2.0.7", kFile)});
  // Keeps the key ID, changes what the global signature covers.
  auto with_comment = [&](const std::string& comment) {
    std::string f = genuine;
    const std::size_t start = f.find("\ntrusted comment: ") + 18;
    return f.replace(start, f.find('\n', start) - start, comment);
  };
  auto forged_signature_bytes = [&] {
    std::string f = genuine;
    const std::size_t line = f.find('\n') + 1;
    f[line + 20] = f[line + 20] == 'A' ? 'B' : 'A';  // past "ED" and the key ID
    return f;
  }();
  auto signed_as = [&](const std::string& package, const std::string& version, const std::string& file) {
    return base64(
        minisign_sign(signing_key(), setup, {.trusted_comment = release_comment(package, version, file)}));
  };
  const std::string kNotFor = "), not for veltro-tessera 2.0.7 (" + kFile +
                              ") as the release feed says, so the update was not installed";
  const std::string kUnnamed =
      "The update's signature does not name the program, the version and the file it was made for, so the "
      "update was not installed";
  const struct {
    const char* name;
    std::string signature;
    std::string error;
  } cases[] = {
      {"an older release", signed_as("veltro-tessera", "2.0.5", "veltro-tessera_2.0.5_x64-setup.exe"),
       "The update's signature is for veltro-tessera 2.0.5 (veltro-tessera_2.0.5_x64-setup.exe" + kNotFor},
      {"the older release under this name", signed_as("veltro-tessera", "2.0.5", kFile),
       "The update's signature is for veltro-tessera 2.0.5 (" + kFile + kNotFor},
      {"another program", signed_as("veltro-other", "2.0.7", kFile),
       "The update's signature is for veltro-other 2.0.7 (" + kFile + kNotFor},
      {"another file of the release", signed_as("veltro-tessera", "2.0.7", "veltro-tessera_2.0.7_x64.msi"),
       "The update's signature is for veltro-tessera 2.0.7 (veltro-tessera_2.0.7_x64.msi" + kNotFor},
      {"a pre-release of it", signed_as("veltro-tessera", "2.0.7-beta.1", kFile),
       "The update's signature is for veltro-tessera 2.0.7-beta.1 (" + kFile + kNotFor},
      {"the tool's own comment", base64(minisign_sign(signing_key(), setup)), kUnnamed},
      {"a version named twice", signed_as("veltro-tessera", "2.0.7", kFile + "\tversion:2.0.5"), kUnnamed},
      {"a forged trusted comment",
       base64(with_comment(release_comment("veltro-tessera", "2.0.7", kFile) + "\t")),
       "The signature verification failed"},
      {"a forged signature", base64(forged_signature_bytes), "The signature verification failed"},
  };
  const std::string target = "/releases/download/v2.0.7/" + kFile;
  server.serve(target, ok(setup));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve(
        "/latest.json",
        ok(feed("v2.0.7", {{"windows-x86_64-nsis", entry(server.url(target), c.signature)}}).dump()));
    auto updater = Updater::build(options());
    ASSERT_TRUE(updater) << updater.error();
    auto update = updater->check();
    ASSERT_TRUE(update && update->has_value()) << update.error();
    const InstallRun run = install(*updater, **update);
    EXPECT_EQ(run.error, c.error);
    EXPECT_TRUE(run.steps.empty()) << ::testing::PrintToString(run.steps);
    EXPECT_TRUE(run.installers.empty());
    EXPECT_EQ(run.ended, std::nullopt);
    EXPECT_TRUE(fs::is_empty(temp));
    for (const auto& seen : server.seen()) EXPECT_NE(seen.target, target) << "the artifact was asked for";
  }
  // The genuine signature of the same offer installs.
  server.serve(
      "/latest.json",
      ok(feed("v2.0.7", {{"windows-x86_64-nsis", entry(server.url(target), base64(genuine))}}).dump()));
  auto updater = Updater::build(options());
  ASSERT_TRUE(updater) << updater.error();
  auto update = updater->check();
  ASSERT_TRUE(update && update->has_value()) << update.error();
  const InstallRun run = install(*updater, **update);
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_EQ(run.installers.size(), 1u);
  EXPECT_EQ(run.ended, 0);
}

// A release host that trickles or never stops: the overall limits end the
// feed fetch and the download with a clear error, and nothing is started.
// The limits are small here; the program's are minutes and hundreds of MiB.
TEST_F(UpdaterTest, TimeAndSizeLimitsEndAHostThatTricklesOrNeverStops) {
  using namespace std::chrono_literals;
  const std::string setup = "MZ" + std::string(64 * 1024 - 2, 's');
  const std::string signature = release_signature(setup, "2.0.7", "artifact");
  auto trickle = [](std::string body) {
    Reply r = ok(std::move(body));
    r.piece = 16;
    r.pause = 50ms;
    return r;
  };
  auto endless = [&] {
    Reply r = ok(setup);
    r.endless = true;
    return r;
  };
  const json document =
      feed("2.0.7", {{"windows-x86_64-nsis", entry(server.url("/download/artifact"), signature)}});
  const struct {
    const char* name;
    Reply feed;
    Reply artifact;
    std::function<void(Options&)> limits;
    std::optional<std::string> error;  // none: installed
  } cases[] = {
      {"trickling feed", trickle(document.dump()), ok(setup), [](Options& o) { o.feed_time_limit = 300ms; },
       "Fetching the release feed took longer than the 300 milliseconds allowed"},
      {"trickling download", ok(document.dump()), trickle(setup),
       [](Options& o) { o.download_time_limit = 300ms; },
       "Downloading the update took longer than the 300 milliseconds allowed"},
      {"endless download", ok(document.dump()), endless(), [](Options& o) { o.max_artifact_bytes = 1 << 20; },
       "The update is larger than the 1 MiB allowed"},
      {"announced as too large", ok(document.dump()), ok(setup),
       [](Options& o) { o.max_artifact_bytes = 60 * 1024; }, "The update is larger than the 60 KiB allowed"},
      {"exactly the largest size allowed", ok(document.dump()), ok(setup),
       [](Options& o) { o.max_artifact_bytes = 64 * 1024; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/latest.json", c.feed);
    server.serve("/download/artifact", c.artifact);
    Options o = options();
    c.limits(o);
    auto updater = Updater::build(o);
    ASSERT_TRUE(updater) << updater.error();
    auto update = updater->check();
    if (!update) {
      EXPECT_EQ(std::optional<std::string>(update.error()), c.error);
      continue;
    }
    ASSERT_TRUE(update->has_value());
    const InstallRun run = install(*updater, **update);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.installers.size(), c.error ? 0u : 1u);
    EXPECT_EQ(run.ended, c.error ? std::nullopt : std::optional<int>(0));
    if (c.error) {
      EXPECT_TRUE(fs::is_empty(temp));
    }
    for (const auto& e : fs::directory_iterator(temp)) fs::remove_all(e.path());
  }
}

}  // namespace
}  // namespace shell::update
