// Start-up of the whole program on the headless desktop.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <stdexcept>

#include "test_app.hpp"

namespace veltro::test {
namespace {

namespace fs = std::filesystem;

// Starts the whole program on a headless desktop and checks what start-up leaves behind: the
// settings file, the data folder, the order of registrations, stderr and the exit code. A test
// prepares files or failures through StartOptions, builds a TestApp and inspects the result
// without moving the clock. Tests that start normally end with a quit that must return 0; those
// whose start fails wait for its exit code instead. The text here is the settings file as first
// written.
constexpr const char* kFirstRunSettings =
    "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}";

TEST(Startup, RegistersFacilitiesAndHooksInOrderAndWritesFirstRunSettings) {
  TestApp app;
  // The list is compared whole, so a registration that is added, dropped or moved fails here.
  EXPECT_EQ(app.app().registrations(),
            (std::vector<std::string>{"opener", "single-instance", "autostart", "updater", "page-load hook",
                                      "notification", "setup hook", "window-event hook"}));
  EXPECT_EQ(app.read_file("settings.json"), kFirstRunSettings);
  EXPECT_TRUE(fs::is_directory(app.data_dir() / "webview"));
  for (const auto& line : app.stderr_lines()) {
    EXPECT_TRUE(line.starts_with("[updater]")) << line;  // the release host is out of reach here
  }
  EXPECT_EQ(app.quit_by_desktop_and_wait(), 0);
}

TEST(Startup, ResetsAStoredOpacityToFullyOpaque) {
  TestApp app({.settings_json = R"({"opacity": 0.5, "startMinimised": false, "zeta": [1, 2]})"});
  // 0.5 becomes 1.0, the absent alwaysOnTop is written as false, and the unknown key zeta survives
  // with its array spread over lines.
  EXPECT_EQ(app.read_file("settings.json"),
            "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
            "  \"zeta\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(app.quit_by_desktop_and_wait(), 0);
}

TEST(Startup, LeavesSettingsWithFullOpacityUntouched) {
  // A compact file would come back pretty-printed if anything rewrote it.
  const std::string compact = R"({"opacity":1.0,"alwaysOnTop":false,"startMinimised":false})";
  TestApp app({.settings_json = compact});
  EXPECT_EQ(app.read_file("settings.json"), compact);
  EXPECT_EQ(app.quit_by_desktop_and_wait(), 0);
}

// A sign-in cookie on the company domain .veltro.com.cn is enough to pick the service's China
// host, and the choice is written over the stored one.
TEST(Startup, AChinaSignInCookieWinsOverTheStoredGlobalHost) {
  TestApp app({
      .settings_json =
          R"({"opacity":1.0,"alwaysOnTop":false,"startMinimised":false,"ostrumHost":"www.ostrum.com"})",
      .cookies_json = R"([{"url":"https://veltro.com.cn/","name":"X-VELTRO-WEBAUTH-TOKEN","value":"t",
        "domain":".veltro.com.cn","path":"/","secure":true,"httpOnly":true,"expirationDate":1900000000,
        "sameSite":"lax"}])",
  });
  EXPECT_EQ(app.read_file("settings.json"),
            "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
            "  \"ostrumHost\": \"www.ostrum.com.cn\"\n}");
  EXPECT_EQ(app.quit_by_desktop_and_wait(), 0);
}

TEST(Startup, WithoutADataDirectoryUsesTheCurrentDirectory) {
  StartOptions options;
  // Makes the lookup of the data folder fail; start-up goes on with the working directory and puts
  // both settings.json and webview there.
  options.desktop.data_dir_fails = true;
  TestApp app(options);
  const fs::path cwd = app.desktop().current_dir();
  std::ifstream in(cwd / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, kFirstRunSettings);
  EXPECT_TRUE(fs::is_directory(cwd / "webview"));
  EXPECT_EQ(app.quit_by_desktop_and_wait(), 0);
}

// The engine's files in the data folder hold the same sign-in as
// cookies.json: the folder is the user's alone under the usual umask, for a
// new one and for one an earlier version made open to others.
TEST(Startup, TheDataFolderIsTheUsersAloneUnderTheUsualUmask) {
#ifdef _WIN32
  GTEST_SKIP() << "no mode bits on Windows: the per-user profile's access rules keep the folder private";
#else
  // Keeps the nine rwx bits, so set-id and sticky bits do not upset the comparison.
  auto access = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  // Under 022 a plain new folder would get 0777 & ~022 = 0755, so 0700 shows that the program
  // asked for less. The mask belongs to the whole process and is put back at the end.
  const mode_t old_mask = ::umask(022);
  {
    TestApp app;
    EXPECT_EQ(access(app.desktop().data_root()), fs::perms::owner_all);  // the missing parent too
    EXPECT_EQ(access(app.data_dir()), fs::perms::owner_all);
    EXPECT_EQ(access(app.data_dir() / "webview"), fs::perms::owner_all);
    EXPECT_EQ(app.quit_by_desktop_and_wait(), 0);
  }
  {
    TestApp app({.settings_json = kFirstRunSettings});  // made with 0755 by the test
    EXPECT_EQ(access(app.data_dir()), fs::perms::owner_all);
    EXPECT_EQ(app.quit_by_desktop_and_wait(), 0);
  }
  {
    // The working directory the files fall back to is not the program's to narrow.
    StartOptions options;
    options.desktop.data_dir_fails = true;
    TestApp app(options);
    using fs::perms;
    // These bits add up to 0755: the fallback folder stays readable for others.
    EXPECT_EQ(access(app.desktop().current_dir()), perms::owner_all | perms::group_read | perms::group_exec |
                                                       perms::others_read | perms::others_exec);
    EXPECT_EQ(app.quit_by_desktop_and_wait(), 0);
  }
  ::umask(old_mask);
#endif
}

TEST(Startup, AnExistingSettingsFileThatCannotBeReadEndsTheProgram) {
  shell::headless::Options desktop;
  // The process id keeps test runs at the same time apart; leftovers under the same name are
  // removed first.
  desktop.root = fs::temp_directory_path() / ("vt-startup-unreadable-" + std::to_string(::getpid()));
  fs::remove_all(desktop.root);
  fs::create_directories(desktop.root / "appdata" / kIdentifier / "settings.json");  // a folder: unreadable
  {
    TestApp app({.desktop = desktop});
    EXPECT_EQ(app.desktop().wait_exit(), 1);
    auto lines = app.stderr_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("error while running setup: ")) << lines[0];
    // The folder must still be there: a failed start does not put a fresh settings file in its
    // place.
    EXPECT_TRUE(fs::is_directory(desktop.root / "appdata" / kIdentifier / "settings.json"));
  }
  // Comes after the inner block, so the program is gone before its folder is deleted.
  fs::remove_all(desktop.root);
}

TEST(Startup, ABrokenBuiltInContextEndsWithCode101) {
  const std::string prefix = "the generated application context failed during its creation: ";
  struct Case {
    const char* what;
    ContextBuilder build;
    std::string message;  // empty: any text after the prefix
  };
  // A build can fail on bad configuration text, by a std::exception whose message follows the
  // prefix, or by another type such as int, which carries no message and is reported as an unknown
  // error.
  const Case cases[] = {
      {"invalid configuration", [] { return build_app_context_from("{ not json"); }, ""},
      {"standard exception", []() -> shell::Result<shell::AppContext> { throw std::runtime_error("boom"); },
       prefix + "boom\n"},
      {"anything else thrown", []() -> shell::Result<shell::AppContext> { throw 7; },
       prefix + "unknown error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp app({.context = c.build});
    EXPECT_EQ(app.desktop().wait_exit(), 101);
    EXPECT_TRUE(app.entry_errors().starts_with(prefix)) << app.entry_errors();
    if (!c.message.empty()) {
      EXPECT_EQ(app.entry_errors(), c.message);
    }
  }
}

}  // namespace
}  // namespace veltro::test
