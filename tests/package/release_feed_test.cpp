// scripts/release against the program's own update code: the feed it writes
// is fetched, parsed, matched to this platform and its package downloaded and
// verified by the same Updater the program runs, and the signature also
// passes the minisign tool. Keys are made by minisign at test time.

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>

#include <gtest/gtest.h>

#include "context.hpp"
#include "fixtures.hpp"
#include "shell/update/minisign.hpp"
#include "shell/update/updater.hpp"
#include "shell/url.hpp"
#include "tray/update_facility.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shell::update;
using namespace shell::update::testing;
using nlohmann::json;

// Wraps a string in single quotes so the shell takes it literally. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty string
// becomes '' and so still counts as an argument.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Built on the first call and kept for the whole run, so the tests take their expected version,
// short name and updater settings from one context, the same configuration that the program
// carries.
const shell::AppContext& program() {
  static const shell::AppContext context = veltro::build_app_context().value();
  return context;
}

// In a Debian version a hyphen starts the package revision, while a tilde sorts before the end of
// the string, which puts a pre-release below its release. 2.1.0-beta.1 becomes 2.1.0~beta.1; a
// version without a hyphen is unchanged.
std::string debian_version(std::string version) {
  for (char& c : version) c = c == '-' ? '~' : c;
  return version;
}

// The package `make package` built (the package.build test).
const fs::path& built_package() {
  // The directory is scanned once. If the scan throws, the static stays uninitialised and the next
  // call scans again, so each test that needs the package fails with the same message.
  static const fs::path deb = [] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(VT_PACKAGE_DIR)) {
      if (e.path().extension() == ".deb") found.push_back(e.path());
    }
    // With a second .deb lying in the directory there is no telling which one belongs to this
    // build, so that is an error, just as having none is. It throws because gtest's ASSERT macros
    // need a function returning void.
    if (found.size() != 1) throw std::runtime_error("expected one .deb in " VT_PACKAGE_DIR);
    return found.front();
  }();
  return deb;
}

// A small package with just a control file.
fs::path fake_package(const std::string& name, const std::string& version, const std::string& arch) {
  const fs::path dir = fresh_dir("fake-deb");
  fs::create_directories(dir / "root" / "DEBIAN");
  write_file(dir / "root" / "DEBIAN" / "control",
             "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch +
                 "\nMaintainer: Test <test@example.org>\nDescription: test package\n");
  // The tests build their expected download addresses from this file name, so the name must carry
  // the same version and architecture as the control file.
  const fs::path deb = dir / (name + "_" + version + "_" + arch + ".deb");
  // --root-owner-group records the files as owned by root, so the package can be built without
  // being root or using fakeroot.
  run("dpkg-deb --build --root-owner-group " + quote((dir / "root").string()) + " " + quote(deb.string()));
  return deb;
}

// The outcome of one script run. A status of -1 means there was no normal exit, so it matches
// neither the 0 nor the 1 that the tests expect.
struct ScriptRun {
  int status = -1;
  std::string output;
};

// Runs the release script through the shell and waits for it. Each argument is quoted separately,
// so paths with spaces or quotes arrive whole, and the script's messages come back for the tests
// to search or print.
ScriptRun release(const std::vector<std::string>& args) {
  const fs::path log = fresh_dir("release-log") / "output";
  std::string command = quote(VT_RELEASE_SCRIPT);
  for (const auto& a : args) command += " " + quote(a);
  // stdout is redirected first so that 2>&1 sends stderr into the same log. Input comes from
  // /dev/null, so a tool that prompts on standard input reads end of file instead of blocking the
  // test.
  const int raw = std::system((command + " >" + quote(log.string()) + " 2>&1 </dev/null").c_str());
  // std::system returns a wait status, not an exit code: on Linux an exit with 1 arrives as 256
  // and WEXITSTATUS turns it back into 1.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(log)};
}

// Reads a time down to the seconds and ignores what follows, so the caller has to check the
// closing Z itself. 1970-01-02T00:00:00Z gives 86400. Text that doesn't parse gives -1, which then
// fails the caller's lower time bound.
std::time_t parse_utc(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  // timegm takes the fields as UTC; mktime would shift the result by the local time zone.
  return in.fail() ? -1 : timegm(&tm);
}

class ReleaseFeed : public ::testing::Test {
 protected:
  // Where the release host would serve the feed and the packages, on our server.
  std::string endpoint_path() const { return shell::Url::parse(program().updater.endpoints.at(0))->path(); }
  std::string base_url() const {
    return server.url("/veltro/veltro-tessera/releases/download/v" + program().version);
  }

  Options updater_options(std::string running_version) {
    Options o;
    o.current_version = std::move(running_version);
    o.settings = program().updater;
    o.settings.endpoints = {server.url(endpoint_path())};
    o.settings.pubkey = signing_key().pubkey_base64;
    o.platform = tray::running_platform();
    o.package_name = program().short_name;
    o.temp_dir = fresh_dir("temp");
    o.test_ca_file = pki().ca;
    return o;
  }

  // Arguments for a run that signs with the test key and checks against its public half. Callers
  // append further options at the end; without --base-url the script works out the package address
  // itself.
  std::vector<std::string> signed_with_test_key(const fs::path& deb) const {
    return {
        "--deb", deb.string(), "--key", signing_key().sec.string(), "--pubkey", signing_key().pub.string(),
        "--out", out.string()};
  }

  // Reads the file again on each call, so the result belongs to the latest script run. Call it
  // only after a run that succeeded.
  json written_feed() const { return json::parse(read_file(out / "latest.json")); }

  LocalServer server{pki().good};
  // Names a child directory that doesn't exist yet and is left for the script to create.
  // RefusesAndWritesNothing depends on this, since it takes the existence of out as proof that
  // something was written.
  fs::path out = fresh_dir("release") / "out";
};

// Walks the whole update path: the script writes feed and package, the server hands them out, and
// an Updater checks, downloads and verifies them.
TEST_F(ReleaseFeed, TheProgramFindsTheReleasedPackageAndVerifiesIt) {
  const fs::path& deb = built_package();
  auto args = signed_with_test_key(deb);
  args.insert(args.end(), {"--base-url", base_url()});
  const auto r = release(args);
  ASSERT_EQ(r.status, 0) << r.output;

  // The server registers answers by path, while the script is given a full URL, so the path is cut
  // out of the same base URL to keep the two in step.
  const std::string base_path = shell::Url::parse(base_url())->path();
  server.serve(endpoint_path(), ok(read_file(out / "latest.json")));
  // Serves the copy that the script placed in out, not the built package, so the byte comparison
  // further down covers the script's copying as well as the download.
  server.serve(base_path + "/" + deb.filename().string(), ok(read_file(out / deb.filename())));

  // An older program is offered this release and accepts the bytes.
  auto older = Updater::build(updater_options("0.0.0"));
  ASSERT_TRUE(older) << older.error();
  auto offered = older->check();
  // There are two layers here: an outer result that is false when the check failed, and an
  // optional inside it that is empty when there is no newer release.
  ASSERT_TRUE(offered && offered->has_value()) << offered.error();
  EXPECT_EQ((*offered)->version, program().version);
  EXPECT_EQ((*offered)->download_url, base_url() + "/" + deb.filename().string());
  auto bytes = older->download_verified(
      **offered, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  ASSERT_TRUE(bytes) << bytes.error();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both packages in full when they
  // differ.
  EXPECT_TRUE(*bytes == read_file(deb)) << "the downloaded package differs from the built one";

  // The program of this very version reads the same feed and is up to date.
  auto same = Updater::build(updater_options(program().version));
  ASSERT_TRUE(same) << same.error();
  auto nothing = same->check();
  ASSERT_TRUE(nothing) << nothing.error();
  // Being up to date is a successful check with an empty optional, not an error.
  EXPECT_FALSE(nothing->has_value());
}

TEST_F(ReleaseFeed, TheDocumentHoldsWhatTheUpdateCheckReadsWithASignatureMinisignAccepts) {
  const fs::path& deb = built_package();
  const fs::path notes = fresh_dir("notes") / "notes.txt";
  const std::string notes_text = "Fixes the \"Check for Updates\" item.\nSchöner: a second line\n";
  write_file(notes, notes_text);
  auto args = signed_with_test_key(deb);
  args.insert(args.end(), {"--base-url", base_url() + "/", "--notes-file", notes.string()});
  const std::time_t before = std::time(nullptr);
  const auto r = release(args);
  ASSERT_EQ(r.status, 0) << r.output;

  const json feed = written_feed();
  auto parsed = parse_release(feed);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->version_text, program().version);
  EXPECT_EQ(parsed->notes.value_or("(none)"), notes_text);
  ASSERT_TRUE(parsed->pub_date.has_value());
  EXPECT_TRUE(parsed->pub_date->ends_with("Z")) << *parsed->pub_date;
  const std::time_t published = parse_utc(*parsed->pub_date);
  EXPECT_GE(published, before - 1) << *parsed->pub_date;
  EXPECT_LE(published, std::time(nullptr) + 1) << *parsed->pub_date;

  // Exactly the keys this program tries, each with the package's address.
  const auto* entries = std::get_if<PlatformEntries>(&parsed->entries);
  ASSERT_NE(entries, nullptr) << "the feed must be in the per-platform form";
  std::vector<std::string> keys;
  for (const auto& [key, entry] : *entries) {
    keys.push_back(key);
    EXPECT_EQ(entry.url, base_url() + "/" + deb.filename().string()) << key;
  }
  auto tried = platform_keys(tray::running_platform());
  std::sort(tried.begin(), tried.end());
  EXPECT_EQ(keys, tried);
  auto chosen = choose_entry(*parsed, platform_keys(tray::running_platform()));
  ASSERT_TRUE(chosen) << chosen.error();

  // The signature: the whole .minisig file, by the release key, over the package.
  auto signature = decode_signature(chosen->signature);
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_TRUE(signature->prehashed);
  // minisign's own fields, then what the program checks.
  const std::string tail = "\tfile:" + deb.filename().string() + "\thashed\tpackage:" + program().short_name +
                           "\tversion:" + program().version;
  ASSERT_TRUE(signature->trusted_comment.starts_with("timestamp:")) << signature->trusted_comment;
  ASSERT_TRUE(signature->trusted_comment.ends_with(tail)) << signature->trusted_comment;
  const std::string stamp =
      signature->trusted_comment.substr(10, signature->trusted_comment.size() - 10 - tail.size());
  EXPECT_NEAR(std::stoll(stamp), static_cast<long long>(before), 60) << stamp;
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  const std::string sig_file = read_file(out / (deb.filename().string() + ".minisig"));
  EXPECT_EQ(base64(sig_file), chosen->signature);
  EXPECT_TRUE(read_file(out / deb.filename()) == read_file(deb));
  auto verified = verify_minisign(signing_key().pubkey_base64, chosen->signature, read_file(deb));
  EXPECT_TRUE(verified) << verified.error();
  EXPECT_NO_THROW(run("minisign -Vq -p " + quote(signing_key().pub.string()) + " -m " + quote(deb.string()) +
                      " -x " + quote((out / (deb.filename().string() + ".minisig")).string())));
  auto other = verify_minisign(other_key().pubkey_base64, chosen->signature, read_file(deb));
  EXPECT_FALSE(other);
}

// Made-up packages let both architectures be checked on one machine. Debian's name and the feed's
// differ: amd64 becomes x86_64 and arm64 becomes aarch64, each once plain and once with -deb.
TEST_F(ReleaseFeed, PlatformKeysFollowThePackagesArchitecture) {
  struct Case {
    std::string arch;
    std::vector<std::string> keys;  // sorted
  };
  const std::vector<Case> cases = {
      {"amd64", {"linux-x86_64", "linux-x86_64-deb"}},
      {"arm64", {"linux-aarch64", "linux-aarch64-deb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch);
    const fs::path deb = fake_package(program().short_name, debian_version(program().version), c.arch);
    auto args = signed_with_test_key(deb);
    args.insert(args.end(), {"--base-url", base_url()});
    // Both rounds write into the same out, so the second run has to replace the first feed;
    // leftover keys would make the comparison fail.
    const auto r = release(args);
    ASSERT_EQ(r.status, 0) << r.output;
    // Held in a variable because items() refers to the JSON it was called on, and a temporary
    // could be gone before the loop body runs.
    const json feed = written_feed();
    std::vector<std::string> keys;
    // nlohmann::json keeps object members in key order, which is why the expected lists are
    // written sorted.
    for (const auto& [key, entry] : feed.at("platforms").items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
  }
}

// Stand-ins for the Windows installers: only their first bytes and names are read.
fs::path fake_windows_installer(const std::string& name, const std::string& magic) {
  const fs::path file = fresh_dir("fake-windows") / name;
  // The file is magic plus 4096 filler bytes, so 4098 for MZ. A literal passed as magic must not
  // contain a zero byte, since its conversion to std::string would stop there.
  write_file(file, magic + std::string(4096, 'x'));
  return file;
}

TEST_F(ReleaseFeed, WindowsInstallersAreAddedBesideThePackage) {
  const std::string stem = "Veltro.Tessera_" + program().version + "_x64";
  const fs::path setup = fake_windows_installer(stem + "-setup.exe", "MZ");
  const fs::path msi = fake_windows_installer(stem + "_en-US.msi", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  const fs::path deb = fake_package(program().short_name, debian_version(program().version), "amd64");
  auto args = signed_with_test_key(deb);
  args.insert(args.end(),
              {"--base-url", base_url(), "--windows-setup", setup.string(), "--windows-msi", msi.string()});
  const auto r = release(args);
  ASSERT_EQ(r.status, 0) << r.output;

  const json platforms = written_feed().at("platforms");
  const std::vector<std::pair<std::string, fs::path>> expected = {
      {"linux-x86_64", deb},       {"linux-x86_64-deb", deb},      {"windows-x86_64", msi},
      {"windows-x86_64-msi", msi}, {"windows-x86_64-nsis", setup},
  };
  ASSERT_EQ(platforms.size(), expected.size()) << platforms.dump();
  for (const auto& [key, file] : expected) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(platforms.contains(key));
    EXPECT_EQ(platforms[key].at("url"), base_url() + "/" + file.filename().string());
    // Each entry is signed over its own file, and the file is published beside its signature.
    EXPECT_TRUE(verify_minisign(signing_key().pubkey_base64,
                                platforms[key].at("signature").get<std::string>(), read_file(file)));
    // And names its own file, for this program and version.
    const auto comment = decode_signature(platforms[key].at("signature").get<std::string>())->trusted_comment;
    EXPECT_TRUE(
        check_release_binding(comment, {program().short_name, program().version, file.filename().string()}))
        << comment;
    EXPECT_TRUE(read_file(out / file.filename()) == read_file(file));
    EXPECT_TRUE(fs::exists(out / (file.filename().string() + ".minisig")));
  }

  // The Windows program that names "nsis" gets the setup.
  auto parsed = parse_release(written_feed());
  ASSERT_TRUE(parsed) << parsed.error();
  auto chosen = choose_entry(*parsed, platform_keys({"windows", "x86_64", "nsis"}));
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->url, base_url() + "/" + setup.filename().string());

  // A file that is not what it is given as is refused.
  auto wrong = signed_with_test_key(deb);
  wrong.insert(wrong.end(), {"--windows-setup", msi.string()});
  const auto refused = release(wrong);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("is not a Windows setup"), std::string::npos) << refused.output;
}

TEST_F(ReleaseFeed, WithoutABaseUrlThePackageIsOnTheReleaseHostUnderItsTag) {
  const fs::path deb = fake_package(program().short_name, debian_version(program().version), "amd64");
  const auto r = release(signed_with_test_key(deb));
  ASSERT_EQ(r.status, 0) << r.output;
  // The feed is the latest release's asset; the package is an asset of the release v<version>.
  std::string repository = program().updater.endpoints.at(0);
  repository.erase(repository.rfind("/releases/latest/download/"));
  EXPECT_EQ(written_feed().at("platforms").at("linux-x86_64-deb").at("url"),
            repository + "/releases/download/v" + program().version + "/" + deb.filename().string());
}

// Each case spoils one thing in an otherwise valid call, and the script must exit with 1, give the
// matching reason and leave no output directory.
TEST_F(ReleaseFeed, RefusesAndWritesNothing) {
  const std::string name = program().short_name;
  const std::string version = debian_version(program().version);
  const fs::path good = fake_package(name, version, "amd64");
  const std::string key = signing_key().sec.string();
  const std::string pub = signing_key().pub.string();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string message;
  };
  // The packages named in the table are built while it is initialised, before the first script
  // run. The second case leaves out --pubkey, so the test signature is checked against the
  // program's own key and fails.
  const std::vector<Case> cases = {
      {"a key other than the public key checked against",
       {"--deb", good.string(), "--key", other_key().sec.string(), "--pubkey", pub},
       "the signature does not verify"},
      {"a key other than the one the program carries",
       {"--deb", good.string(), "--key", key},
       "the signature does not verify"},
      {"no such key file",
       {"--deb", good.string(), "--key", "/nonexistent/key", "--pubkey", pub},
       "no secret key"},
      {"a plain-HTTP base URL",
       {"--deb", good.string(), "--key", key, "--pubkey", pub, "--base-url", "http://example.org/dl"},
       "https://"},
      {"a package of another version",
       {"--deb", fake_package(name, "9.9.9", "amd64").string(), "--key", key, "--pubkey", pub},
       "this tree releases"},
      {"a package of another name",
       {"--deb", fake_package("other-program", version, "amd64").string(), "--key", key, "--pubkey", pub},
       "this tree releases"},
      {"an architecture the update check has no key for",
       {"--deb", fake_package(name, version, "i386").string(), "--key", key, "--pubkey", pub},
       "no platform key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = c.args;
    // The cases share one out, so a directory left behind by one of them also fails those after
    // it; the first failure is the one to look at.
    args.insert(args.end(), {"--out", out.string()});
    const auto r = release(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out)) << "something was written";
  }
}

}  // namespace
