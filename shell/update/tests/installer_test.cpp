#include "shell/update/installer.hpp"

#include <gtest/gtest.h>

#include "shell/update/installer_kind.hpp"

namespace shell::update {
namespace {

// Names match exactly, including case. Anything else, the empty string included, gives no mode
// instead of a default, so the caller has to decide what to do.
TEST(ParseInstallMode, KnowsTheThreeModes) {
  EXPECT_EQ(parse_install_mode("passive"), InstallMode::passive);
  EXPECT_EQ(parse_install_mode("basicUi"), InstallMode::basic_ui);
  EXPECT_EQ(parse_install_mode("quiet"), InstallMode::quiet);
  for (const char* bad : {"", "Passive", "basicui", "basic_ui", "silent"}) {
    EXPECT_EQ(parse_install_mode(bad), std::nullopt) << bad;
  }
}

// Backslashes are special only in front of a quote. Two of them before a quote become four, plus
// one that escapes the quote, so `a\\"b` ends up with five. A trailing backslash is doubled only
// when quotes are added, where it would otherwise escape the closing one. An empty argument needs
// a bare pair of quotes or it would vanish from the command line.
TEST(QuoteWindowsArg, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"--start-minimised", "--start-minimised"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\b c)", R"("a\b c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.in), c.out) << c.in;
}

// A setup program takes the installer arguments before `/UPDATE` and the forwarded ones last,
// after `/ARGS`, which stays even when none follow. A package gets the forwarded arguments joined
// into the one property LAUNCHAPPARGS, where every inner quote is doubled: `say "hi"` is first
// quoted to `"say \"hi\""`, then becomes `""say \""hi\""""` inside the outer pair. Its installer
// arguments come after that property.
TEST(InstallerLaunch, CommandLinesForEveryKindAndMode) {
  using K = InstallerKind;
  using M = InstallMode;
  const std::vector<std::string> none;
  const struct {
    const char* name;
    K kind;
    M mode;
    std::string path;
    std::vector<std::string> forwarded;
    std::vector<std::string> installer_args;
    std::optional<std::string> systemroot;
    std::string file;
    std::vector<std::string> params;
  } cases[] = {
      {"setup, passive",
       K::nsis,
       M::passive,
       "/t/veltro-update.exe",
       {"--start-minimised"},
       none,
       "C:\\Windows",
       "/t/veltro-update.exe",
       {"/P", "/R", "/UPDATE", "/ARGS", "--start-minimised"}},
      {"setup, quiet, with installer arguments",
       K::nsis,
       M::quiet,
       "/t/veltro-update.exe",
       {"a b", "c"},
       {"/NCRC"},
       std::nullopt,
       "/t/veltro-update.exe",
       {"/S", "/R", "/NCRC", "/UPDATE", "/ARGS", R"("a b")", "c"}},
      {"setup, basic UI, no arguments",
       K::nsis,
       M::basic_ui,
       "/t/veltro-update.exe",
       none,
       none,
       std::nullopt,
       "/t/veltro-update.exe",
       {"/UPDATE", "/ARGS"}},
      {"package, passive",
       K::msi,
       M::passive,
       "/t/veltro-update.msi",
       {"--start-minimised"},
       none,
       "C:\\Windows",
       R"(C:\Windows\System32\msiexec.exe)",
       {"/i", "/t/veltro-update.msi", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
        R"(LAUNCHAPPARGS="--start-minimised")"}},
      {"package, quiet, quoting",
       K::msi,
       M::quiet,
       "/t/my dir/app.msi",
       {"--x", R"(say "hi")"},
       {"/l*v", "log.txt"},
       "D:\\Win\\",
       R"(D:\Win\System32\msiexec.exe)",
       {"/i", R"("/t/my dir/app.msi")", "/quiet", "/promptrestart", "AUTOLAUNCHAPP=True",
        R"(LAUNCHAPPARGS="--x ""say \""hi\""""")", "/l*v", "log.txt"}},
      {"package, basic UI, no SYSTEMROOT",
       K::msi,
       M::basic_ui,
       "/t/a.msi",
       none,
       none,
       std::nullopt,
       "msiexec.exe",
       {"/i", "/t/a.msi", "/qb+", "/promptrestart", "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="")"}},
      {"package, empty SYSTEMROOT",
       K::msi,
       M::passive,
       "/t/a.msi",
       none,
       none,
       "",
       "msiexec.exe",
       {"/i", "/t/a.msi", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="")"}},
  };
  for (const auto& c : cases) {
    // SYSTEMROOT is passed in and not read from the environment, so each row fixes it. A trailing
    // backslash in it does not lead to a doubled separator, and a missing or empty value falls
    // back to the bare name `msiexec.exe`.
    const InstallerLaunch launch =
        installer_launch(c.kind, c.path, c.mode, c.forwarded, c.installer_args, c.systemroot);
    EXPECT_EQ(launch.file, std::filesystem::path(c.file)) << c.name;
    EXPECT_EQ(launch.params, c.params) << c.name;
    EXPECT_EQ(launch.verb, "open") << c.name;
    EXPECT_TRUE(launch.show) << c.name;
    // Neither kind is waited for, in any mode; this is where Debian packages differ.
    EXPECT_FALSE(launch.wait) << c.name;
  }
}

TEST(InstallerKind, ReadFromTheMarkerThePackagingStepWrites) {
  const auto marker = [](std::string kind) {
    std::string m = std::string(kInstallerKindPrefix) + kind;
    m.resize(kInstallerKindMarkerSize, '\0');
    return m;
  };
  for (const char* kind : {"deb", "rpm", "appimage", "msi", "nsis"}) {
    EXPECT_EQ(installer_kind_in_marker(marker(kind)), kind);
  }
  for (const std::string& other : {marker("unknown"), marker(""), marker("NSIS"), marker("exe"),
                                   std::string("VT-INSTALLER-KIND"), marker("nsis").replace(0, 2, "XX")}) {
    EXPECT_EQ(installer_kind_in_marker(other), std::nullopt) << other;
  }
  // A program file nobody packaged names no kind.
  EXPECT_EQ(program_installer_kind(), std::nullopt);
}

#ifndef _WIN32
// Debian packages exist only on Linux; Windows paths have drive letters.
TEST(PackageInstallLaunch, ThePackagesHelperThroughPkexecWaitedForInEveryMode) {
  const PackageRequest request{.package_file = "/t/veltro-update.deb",
                               .version = "2.0.7",
                               .file = "veltro-tessera_2.0.7_amd64.deb",
                               .signature = "c2ln"};
  const std::vector<std::string> helper = {"/usr/libexec/veltro-tessera/install-update",
                                           "--version",
                                           "2.0.7",
                                           "--file",
                                           "veltro-tessera_2.0.7_amd64.deb",
                                           "--signature",
                                           "c2ln"};
  auto with = [&](std::vector<std::string> rest) {
    auto all = helper;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const struct {
    InstallMode mode;
    std::vector<std::string> params;
  } cases[] = {
      {InstallMode::passive, with({"/t/veltro-update.deb"})},
      {InstallMode::basic_ui, with({"/t/veltro-update.deb"})},
      {InstallMode::quiet, with({"--quiet", "/t/veltro-update.deb"})},
  };
  for (const auto& c : cases) {
    const InstallerLaunch launch = package_install_launch(request, c.mode, "veltro-tessera");
    EXPECT_EQ(launch.file, std::filesystem::path("/usr/bin/pkexec"));
    EXPECT_EQ(launch.params, c.params);
    EXPECT_TRUE(launch.wait);
    EXPECT_EQ(launch.package, "veltro-tessera");
    // The helper reads back exactly what it was given.
    auto parsed = parse_helper_args({launch.params.begin() + 1, launch.params.end()});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(helper_args(*parsed), std::vector<std::string>(launch.params.begin() + 1, launch.params.end()));
  }
  // A relative staging folder still hands the helper an absolute path (pkexec changes the folder).
  PackageRequest relative = request;
  relative.package_file = "staged/veltro-update.deb";
  EXPECT_TRUE(std::filesystem::path(package_install_launch(relative, InstallMode::passive, "p").params.back())
                  .is_absolute());
  // Never a Windows installer's launch for a package.
  EXPECT_TRUE(installer_launch(InstallerKind::deb, "/t/u.deb", InstallMode::passive, {}, {}, std::nullopt)
                  .file.empty());
}

TEST(PackageHelperArgs, IncompleteOrUnknownAreRefused) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"/t/u.deb"},
      {"--version", "2.0.7", "--file", "u.deb", "/t/u.deb"},
      {"--version", "2.0.7", "--file", "u.deb", "--signature", "c2ln"},
      {"--version", "2.0.7", "--file", "u.deb", "--signature", "c2ln", "/t/u.deb", "/t/other.deb"},
      {"--version", "2.0.7", "--file", "u.deb", "--signature", "c2ln", "--force", "/t/u.deb"},
      {"--version", "2.0.7", "--file", "u.deb", "--signature"},
  };
  for (const auto& args : refused) EXPECT_FALSE(parse_helper_args(args)) << ::testing::PrintToString(args);
}
#endif

// A pre-release's package carries "~" where the feed has "-".
TEST(CheckPackageFields, OnlyTheProgramsPackageAtTheFeedsVersionPasses) {
  const struct {
    PackageFields fields;
    const char* feed_version;
    bool passes;
  } cases[] = {
      {{"veltro-tessera", "2.0.7"}, "2.0.7", true},
      {{"veltro-tessera", "2.0.7~beta.1"}, "2.0.7-beta.1", true},
      {{"veltro-tessera", "2.0.7"}, "2.0.7-beta.1", false},
      {{"veltro-tessera", "2.0.7-beta.1"}, "2.0.7-beta.1", false},
      {{"veltro-tessera", "1:2.0.7"}, "2.0.7", false},
      {{"veltro-tesserae", "2.0.7"}, "2.0.7", false},
      {{"", ""}, "2.0.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.name + " " + c.fields.version + " for " + c.feed_version);
    EXPECT_EQ(static_cast<bool>(check_package_fields(c.fields, "veltro-tessera", c.feed_version)), c.passes);
  }
}

}  // namespace
}  // namespace shell::update
