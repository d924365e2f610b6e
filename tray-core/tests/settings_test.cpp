/*
 * Pins down how a settings record is normalised, parsed, written as text, and loaded from and
 * saved to disk. The early cases work on values and strings alone; the later ones run on a fixture
 * with its own directory and compare both the returned record and the bytes left in the file. The
 * exact first-run text serves both groups as the sign that plain defaults were written.
 */
#include "tray/settings.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "os_text.hpp"

namespace tray {

// Readable failure messages.
void PrintTo(const PersistedSettings& s, std::ostream* os) {
  *os << "{opacity " << s.opacity << ", alwaysOnTop " << s.always_on_top << ", startMinimised "
      << s.start_minimised << ", windowBounds " << (s.window_bounds ? s.window_bounds->dump() : "absent")
      << ", extra " << Json(s.extra).dump() << "}";
}

namespace {

namespace fs = std::filesystem;

// Compared byte for byte: two-space indent, opacity with its decimal point, and no newline after
// the closing brace.
constexpr const char* kFirstRunText =
    "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}";

// Bounds and extras keep their initial state, so an equality check also fails when the parser adds
// either of them.
PersistedSettings make_settings(double opacity, bool on_top = false, bool minimised = false) {
  PersistedSettings s;
  s.opacity = opacity;
  s.always_on_top = on_top;
  s.start_minimised = minimised;
  return s;
}

TEST(NormaliseOpacity, ClampsSnapsAndRejectsNonFinite) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    double out;
  } cases[] = {
      {0.2, 0.35},    {-3.0, 0.35},   {0.35, 0.35},     {0.5, 0.5},          {0.94, 1.0},
      {0.94005, 1.0}, {0.93995, 1.0}, {0.9398, 0.9398}, {0.9402, 0.9402},    {1.0, 1.0},
      {1.5, 1.0},     {inf, 1.0},     {-inf, 1.0},      {std::nan(""), 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_opacity(c.in), c.out) << "input " << c.in;
  }
}

// Missing members take their defaults, an integer is accepted as opacity, and null bounds read as
// absent. Opacity stays as written, even -7, since normalising is a separate step.
TEST(ParseSettings, AcceptsObjectsWithWellTypedKnownMembers) {
  PersistedSettings bounds = make_settings(0.5, true, true);
  bounds.window_bounds = Json::parse(R"({"x": 1, "y": [2]})");
  PersistedSettings extras = make_settings(1.0);
  // The repeated names in the input collapse to their last value, so both "a" and the nested
  // "opacity" end up as 2.
  extras.extra = {{"a", Json(2)}, {"nested", Json::parse(R"({"opacity": 2})")}};

  const struct {
    const char* text;
    PersistedSettings expected;
  } cases[] = {
      {"{}", make_settings(1.0)},
      {" \n{ \"opacity\": 1 }\t", make_settings(1.0)},
      {R"({"opacity": 0.2})", make_settings(0.2)},  // not normalised yet
      {R"({"opacity": -7})", make_settings(-7.0)},
      {R"({"alwaysOnTop": true})", make_settings(1.0, true)},
      {R"({"opacity": 0.5, "alwaysOnTop": true, "startMinimised": true, "windowBounds": {"y": [2], "x": 1}})",
       bounds},
      {R"({"windowBounds": null})", make_settings(1.0)},
      // Unknown members may repeat (the last one counts), and known names
      // below the top level are just data.
      {R"({"a": 1, "a": 2, "nested": {"opacity": 1, "opacity": 2}})", extras},
  };
  for (const auto& c : cases) {
    auto parsed = parse_settings(c.text);
    // Must stop here on failure, as the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// The text must be exactly one JSON object. Known members need the right type, 1e400 does not fit
// a double, and a known name may not repeat even with equal values. Bytes that are not UTF-8 are
// refused inside a string and after the object alike.
TEST(ParseSettings, RejectsAnythingElse) {
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "null",
      "\"opacity\"",
      R"({"opacity": 1} x)",
      R"({"opacity": 1}{})",
      R"({"opacity": 1,})",
      R"({"opacity": "1"})",
      R"({"opacity": null})",
      R"({"opacity": 1e400})",
      R"({"alwaysOnTop": "true"})",
      R"({"alwaysOnTop": 1})",
      R"({"startMinimised": null})",
      R"({"opacity": 0.5, "opacity": 0.5})",
      R"({"alwaysOnTop": true, "alwaysOnTop": false})",
      R"({"windowBounds": null, "windowBounds": null})",
      "{\"host\": \"\xff\"}",
      "{\"opacity\": 1} \xc3",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_settings(text).has_value()) << text;
  }
}

TEST(SettingsToText, FirstRunDefaults) {
  EXPECT_EQ(settings_to_text(PersistedSettings{}), kFirstRunText);
}

// Byte order puts capitals first, so "Alpha" comes before "ostrumHost". The members of the bounds
// are sorted too: y, x, width go in and width, x, y come out.
TEST(SettingsToText, KnownMembersFirstThenExtrasInByteOrder) {
  PersistedSettings s = make_settings(0.5, true);
  s.window_bounds = Json::parse(R"({"y": 2, "x": -1, "width": 800.0})");
  // 0.1 + 0.2 needs all seventeen digits to read back as the same double, while the integer 1
  // gains no decimal point.
  s.extra["zeta"] = Json::array({1, 0.1 + 0.2, 1e-7, "s", Json::object()});
  s.extra["ostrumHost"] = "www.ostrum.com";
  s.extra["Alpha"] = nullptr;

  const char* expected = R"({
  "opacity": 0.5,
  "alwaysOnTop": true,
  "startMinimised": false,
  "windowBounds": {
    "width": 800.0,
    "x": -1,
    "y": 2
  },
  "Alpha": null,
  "ostrumHost": "www.ostrum.com",
  "zeta": [
    1,
    0.30000000000000004,
    1e-7,
    "s",
    {}
  ]
})";
  EXPECT_EQ(settings_to_text(s), expected);
  // The round trip also shows that a null extra is kept, unlike null bounds.
  EXPECT_EQ(parse_settings(expected), s);
}

// Writing such an extra would repeat a known name, and the parser refuses a text that does so.
TEST(SettingsToText, NullBoundsAndExtrasNamedLikeKnownMembersAreLeftOut) {
  PersistedSettings s;
  s.window_bounds = Json(nullptr);
  s.extra["opacity"] = 0.2;
  s.extra["windowBounds"] = 3;
  EXPECT_EQ(settings_to_text(s), kFirstRunText);
}

// The two bytes are not UTF-8 and cannot be written as a JSON string. The fallback "{}" still
// parses, as a record of defaults.
TEST(SettingsToText, UnserialisableRecordWritesEmptyObject) {
  PersistedSettings s;
  s.extra["host"] = std::string("\xff\xfe");
  EXPECT_EQ(settings_to_text(s), "{}");
}

// Extras sit at the top level beside the known members, not in an object of their own.
TEST(SettingsToJson, HoldsTheFileMembers) {
  PersistedSettings s = make_settings(0.5, false, true);
  s.window_bounds = Json::array({1, 2});
  s.extra["ostrumHost"] = "h";
  EXPECT_EQ(settings_to_json(s), Json::parse(R"({"opacity": 0.5, "alwaysOnTop": false, "startMinimised": true,
                                                  "windowBounds": [1, 2], "ostrumHost": "h"})"));
}

// A fresh directory per test so runs never see each other's files.
class SettingsFile : public ::testing::Test {
 protected:
  // The folder name joins the running test's name and two random hexadecimal numbers, so that
  // parallel runs of the same test stay apart too.
  void SetUp() override {
    std::random_device random;
    std::ostringstream name;
    name << "-" << ::testing::UnitTest::GetInstance()->current_test_info()->name() << '-' << std::hex
         << random() << random();
    // A folder outside ASCII, as a user's profile may be.
    dir_ = fs::temp_directory_path() / (fs::path(u8"tray-settings-\u00e9") += name.str());
    fs::create_directories(dir_);
    path_ = dir_ / "settings.json";
  }
  // The overload with an error code does not throw for a file system error, so a failed clean-up
  // cannot fail the test.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Binary mode keeps line ends as given on Windows. The stream closes on return, so the text is
  // complete before the code under test opens the file.
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A file that is missing or cannot be opened reads as empty text, not as an error.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  // Only named by the set-up, not created, so a test can put a file, a directory or nothing there.
  fs::path path_;
};

// Neither "a" nor "b" exists beforehand; loading has to create both.
TEST_F(SettingsFile, FirstRunWritesDefaultsIntoNewDirectories) {
  const fs::path path = dir_ / "a" / "b" / "settings.json";
  auto loaded = load_settings(path, {{"opacity", 1.0}});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, PersistedSettings{});
  EXPECT_EQ(read(path), kFirstRunText);
}

// A file is rewritten only if normalising changed the opacity. {"opacity":1} keeps its compact
// form although a save would lay it out differently, and that difference is what makes an unwanted
// write visible.
TEST_F(SettingsFile, OpacityIsNormalisedAndRewrittenOnlyWhenItChanges) {
  const struct {
    const char* file;
    double opacity;
    bool rewritten;
  } cases[] = {
      {R"({"opacity":0.2})", 0.35, true},
      {R"({"opacity":0.94})", 1.0, true},
      {R"({"opacity":0.94005})", 1.0, true},
      {R"({"opacity":0.9398})", 0.9398, false},
      {R"({"opacity":0.9402})", 0.9402, false},
      {R"({"opacity":1.5})", 1.0, true},
      {R"({"opacity":1})", 1.0, false},
      {R"({"alwaysOnTop":true})", 1.0, false},
      {"{}", 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write(path_, c.file);
    // The default of 0.5 must have no effect while a readable file exists: "{}" still loads as
    // 1.0.
    auto loaded = load_settings(path_, {{"opacity", 0.5}});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->opacity, c.opacity);
    EXPECT_EQ(read(path_), c.rewritten ? settings_to_text(*loaded) : c.file);
  }
}

// Only one known member is changed between load and save; the rest must come through, with 1
// written as 1.0 and the extras sorted.
TEST_F(SettingsFile, ExtrasAndBoundsSurviveLaterSaves) {
  write(path_, R"({"zz": [1], "opacity": 1, "ostrumHost": "h", "windowBounds": {"w": 1}})");
  auto loaded = load_settings(path_, {});
  ASSERT_TRUE(loaded.ok()) << loaded.error();

  loaded->start_minimised = true;
  ASSERT_TRUE(save_settings(path_, *loaded).ok());
  EXPECT_EQ(read(path_), R"({
  "opacity": 1.0,
  "alwaysOnTop": false,
  "startMinimised": true,
  "windowBounds": {
    "w": 1
  },
  "ostrumHost": "h",
  "zz": [
    1
  ]
})");
}

// Null bounds load as absent and everything else here is a default, so the saved file equals the
// first-run text.
TEST_F(SettingsFile, NullBoundsDisappearAtTheNextSave) {
  write(path_, R"({"windowBounds": null})");
  auto loaded = load_settings(path_, {});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded->window_bounds.has_value());
  ASSERT_TRUE(save_settings(path_, *loaded).ok());
  EXPECT_EQ(read(path_), kFirstRunText);
}

TEST_F(SettingsFile, UnparsableFileIsReplacedByDefaults) {
  // The host entries are lost with the rest, as nothing is salvaged from a refused file. The last
  // text is well-formed JSON and so has to be refused for its depth alone.
  const std::string files[] = {
      R"({"alwaysOnTop": "yes", "ostrumHost": "h"})",
      R"({"opacity": 0.5, "opacity": 0.6, "ostrumHost": "h"})",
      "not json",
      "",
      // Copying or writing this back would recurse through every level.
      R"({"opacity": 0.5, "deep": )" + std::string(200000, '[') + std::string(200000, ']') + "}",
  };
  for (const std::string& file : files) {
    // Cut short because the deeply nested text is over 400,000 characters long.
    SCOPED_TRACE(file.substr(0, 60));
    write(path_, file);
    auto loaded = load_settings(path_, {{"opacity", 1.0}});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, PersistedSettings{});
    EXPECT_EQ(read(path_), kFirstRunText);
  }
}

TEST_F(SettingsFile, DefaultsAreAppliedInOrder) {
  // The default of 0.2 is normalised to 0.35, the "yes" given for startMinimised is ignored as the
  // wrong type, and the unknown name lands among the extras.
  PersistedSettings all = make_settings(0.35, true, false);
  all.window_bounds = Json::array({1});
  all.extra["ostrumHost"] = "h";
  PersistedSettings later_wins = make_settings(0.7);

  const struct {
    const char* name;
    DefaultSettings defaults;
    PersistedSettings expected;
  } cases[] = {
      {"none", {}, PersistedSettings{}},
      {"all kinds",
       {{"opacity", 0.2},
        {"alwaysOnTop", true},
        {"startMinimised", "yes"},
        {"windowBounds", Json::array({1})},
        {"ostrumHost", "h"}},
       all},
      {"wrong types",
       {{"opacity", "0.5"}, {"alwaysOnTop", 1}, {"windowBounds", nullptr}},
       PersistedSettings{}},
      {"later entry wins", {{"opacity", 0.5}, {"opacity", 0.7}}, later_wins},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes each case a first run; otherwise the file from the case before would be loaded and the
    // defaults passed over.
    fs::remove(path_);
    auto loaded = load_settings(path_, c.defaults);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, c.expected);
    EXPECT_EQ(read(path_), settings_to_text(c.expected));
  }
}

// Unlike a file that reads but does not parse, one that cannot be read must not be replaced by
// defaults, since its content is unknown.
TEST_F(SettingsFile, ExistingFileThatCannotBeReadIsAnErrorAndLeftAlone) {
  // A directory in its place: unlike file permissions this also defeats root.
  fs::create_directory(path_);
  auto loaded = load_settings(path_, {{"opacity", 1.0}});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), shell::testing::folder_read_text());
  EXPECT_TRUE(fs::is_directory(path_));
}

// A regular file stands where a parent directory is needed, so the defaults have nowhere to go and
// the load fails instead of returning them.
TEST_F(SettingsFile, DefaultsThatCannotBeWrittenAreAnError) {
  write(dir_ / "blocker", "");
  auto loaded = load_settings(dir_ / "blocker" / "settings.json", {});
  ASSERT_FALSE(loaded.ok());
  EXPECT_FALSE(loaded.error().empty());
}

TEST_F(SettingsFile, SaveReplacesTheFileRatherThanWritingIntoIt) {
  write(path_, std::string(1000, ' '));
  // A second name for the old file keeps the old text only if the save put a
  // new file in its place.
  fs::create_hard_link(path_, dir_ / "other-name");
  ASSERT_TRUE(save_settings(path_, PersistedSettings{}).ok());
  EXPECT_EQ(read(path_), kFirstRunText);
  // Had the save written into the old file, this second name would now show the new text.
  EXPECT_EQ(read(dir_ / "other-name"), std::string(1000, ' '));
#ifndef _WIN32
  // The new file keeps the old one's permissions (Windows has no mode bits).
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  // The mode was narrowed to 0600 just above, so a replacement left with broader permissions would
  // show up here.
  ASSERT_TRUE(save_settings(path_, make_settings(0.5)).ok());
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

#ifndef _WIN32
// The disk refuses bytes past a limit, as a full one would, half-way through.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, because its default action ends the process.
  // Once it is ignored, a write past the limit fails with an error code instead.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undone in reverse order: the signal stays ignored for as long as the low limit is in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // The limit belongs to the whole process, so a copy going away would lift it while the original
  // still counts on it.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};
#endif

TEST_F(SettingsFile, ASaveThatCannotFinishLeavesTheOldFileWhole) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file size limit to stop a write half-way";
#else
  const std::string old_text = R"({"opacity": 0.5, "ostrumHost": "www.ostrum.com"})";
  write(path_, old_text);
  PersistedSettings bigger = make_settings(0.7);
  bigger.extra["note"] = std::string(200, 'n');
  {
    // The 200-character note alone exceeds 100 bytes, so the write has to fail part-way. The block
    // ends before the checks below, which then run under the normal limit.
    FileSizeLimit limit(100);
    auto saved = save_settings(path_, bigger);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), std::make_error_code(std::errc::file_too_large).message());
  }
  EXPECT_EQ(read(path_), old_text);
  auto loaded = load_settings(path_, {{"opacity", 1.0}});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->extra.at("ostrumHost"), "www.ostrum.com");
#endif
}

// Covers two obstacles: a directory at the target itself, and a regular file among its parents,
// which stops "sub" from being created.
TEST_F(SettingsFile, SaveReportsTheOsError) {
  fs::create_directory(path_);
  auto into_directory = save_settings(path_, PersistedSettings{});
  ASSERT_FALSE(into_directory.ok());
  EXPECT_EQ(into_directory.error(), shell::testing::folder_in_the_way_text());

  write(dir_ / "blocker", "");
  auto under_file = save_settings(dir_ / "blocker" / "sub" / "settings.json", PersistedSettings{});
  ASSERT_FALSE(under_file.ok());
  EXPECT_FALSE(under_file.error().empty());
}

}  // namespace
}  // namespace tray
