#include "ostrum/downloads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "shell/headless/desktop.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"

namespace ostrum {
namespace {

namespace fs = std::filesystem;
using shell::headless::Notification;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

constexpr const char* kProduct = "Veltro Tessera";

// A name written here in UTF-8 as a path, on every system (Windows reads a
// plain string in its code page).
fs::path named(const std::string& utf8) {
  // Going through char8_t makes the path constructor read the bytes as UTF-8. The cases with bytes
  // that are not UTF-8 rely on POSIX systems passing them through unchanged.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A headless app with notifications and one window whose download hook is
// handle_download, as the main window installs it.
class DownloadsApp {
 public:
  // The program given to start() captures this, so the object must stay where it is while the
  // desktop runs it.
  explicit DownloadsApp(shell::headless::Options options = {}) : desktop_(std::move(options)) {
    desktop_.start([this]() -> int {
      auto built =
          shell::Builder(desktop_.backend())
              .plugin(shell::NotificationPlugin{})
              .setup([](shell::App& app) -> shell::Result<void> {
                // A window that cannot be created makes setup return the error, so no test goes on
                // without its page.
                shell::WindowDesc desc;
                desc.label = "main";
                desc.url = shell::WindowUrl::app("index.html");
                // The hook is called after setup has returned, so it keeps its own copy of app
                // instead of the reference.
                desc.on_download = [app](std::shared_ptr<shell::WebView>, shell::DownloadEvent& event) {
                  return handle_download(app, kProduct, event);
                };
                if (auto w = app.create_window(std::move(desc)); !w) return w.error_value();
                return shell::success();
              })
              .build(context());
      // A failed build ends the program with exit code 70 before the event loop is entered.
      if (!built) return 70;
      return built->run([](shell::App&, shell::RunEvent&) {});
    });
  }

  shell::App app() { return desktop_.app(); }
  shell::headless::Desktop& desktop() { return desktop_; }
  fs::path downloads() const { return desktop_.downloads_dir(); }
  // Finds the window by the label that setup gave it; the two strings must stay equal.
  std::shared_ptr<shell::headless::SimWebView> page() { return desktop_.window("main")->sim_webview(); }

  // Asks without a download event, so the answer reserves nothing: asking again gives the same
  // name until a file with that name exists.
  fs::path choose(const std::string& url, const std::string& proposed) {
    return choose_download_path(desktop_.app(), url, named(proposed));
  }

  // Empties the Downloads folder and puts these files there, each holding "old <name>".
  void lay_out(const std::vector<std::string>& names) {
    // Also removes what an earlier case wrote, which lets one app serve a whole table of cases.
    fs::remove_all(downloads());
    fs::create_directories(downloads());
    // The content repeats the name, so a test can later prove that this very file was not
    // overwritten. The temporary stream closes at the end of the statement, so the text is on disk
    // before the next step.
    for (const auto& n : names) std::ofstream(downloads() / named(n), std::ios::binary) << "old " << n;
  }

 private:
  static shell::AppContext context() {
    shell::AppContext c;
    c.product_name = kProduct;
    c.version = "0.0.0";
    c.identifier = "com.veltro.tessera.test";
    return c;
  }

  shell::headless::Desktop desktop_;
};

TEST(DownloadPath, ChoosesAFreeName) {
  DownloadsApp t;
  const std::string url = "https://www.ostrum.com/files/from-url.bin";
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::string url;
    std::string proposed;
    std::string expected;
  };
  const Case cases[] = {
      {"free proposed name", {}, url, "/tmp/engine/report.pdf", "report.pdf"},
      {"proposed name taken", {"report.pdf"}, url, "report.pdf", "report (1).pdf"},
      {"first suffix taken too", {"report.pdf", "report (1).pdf"}, url, "report.pdf", "report (2).pdf"},
      {"first free suffix, not the next after the highest",
       {"report.pdf", "report (2).pdf"},
       url,
       "report.pdf",
       "report (1).pdf"},
      {"name outside ASCII", {}, url, "Bericht \u00dc \u65e5\u672c.pdf", "Bericht \u00dc \u65e5\u672c.pdf"},
      {"no extension", {"notes"}, url, "notes", "notes (1)"},
      {"leading dot is not an extension", {".profile"}, url, ".profile", ".profile (1)"},
      {"only the last extension", {"archive.tar.gz"}, url, "archive.tar.gz", "archive.tar (1).gz"},
#ifndef _WIN32  // a Windows name is UTF-16: it cannot hold bytes that are not UTF-8
      {"empty extension kept", {"name."}, url, "name.", "name (1)."},
      {"stem not UTF-8", {"\xFF\xFE.pdf"}, url, "\xFF\xFE.pdf", "download (1).pdf"},
      {"extension not UTF-8", {"a.\xC3"}, url, "a.\xC3", "a (1)"},
#endif
      {"URL segment when nothing proposed", {}, url, "", "from-url.bin"},
      {"URL segment as written, query dropped",
       {},
       "https://h.example/f/a%2Fb%20c.txt?x=1#top",
       "",
       "a%2Fb%20c.txt"},
      {"URL segment taken", {"from-url.bin"}, url, "", "from-url (1).bin"},
      {"URL path ends in a slash", {}, "https://h.example/files/", "", "download"},
      {"URL without a path", {}, "https://h.example", "", "download"},
      {"URL without a hierarchical path", {}, "blob:https://h.example/1234", "", "download"},
      {"not a URL", {}, "not a url", "", "download"},
      {"fallback name taken", {"download"}, "https://h.example/", "", "download (1)"},
  };
  for (const auto& c : cases) {
    t.lay_out(c.present);
    EXPECT_EQ(t.choose(c.url, c.proposed), t.downloads() / named(c.expected)) << c.what;
    for (const auto& n : c.present) EXPECT_EQ(read_text(t.downloads() / named(n)), "old " + n) << c.what;
  }
}

TEST(DownloadPath, HostileNamesStayInTheFolder) {
  DownloadsApp t;
  t.lay_out({});
  const std::string url = "https://www.ostrum.com/files/from-url.bin";
  struct Case {
    // A std::string and not a const char*, because one proposal holds a NUL byte and needs its
    // explicit length of 3 to keep it.
    std::string proposed;
    std::string url;
    std::string expected;
  };
  // Slash and backslash both separate on every system, so "C:\\Windows\\evil.dll" gives evil.dll.
  // If what follows the last separator is empty, "." or "..", or holds a control character, the
  // whole proposal is dropped and the URL is used; it is not repaired. Escapes in the URL are not
  // decoded, so "a%2F..%2Fb" remains one name without a separator.
  const Case cases[] = {
      {"../../etc/passwd", url, "passwd"},
      {"/etc/passwd", url, "passwd"},
      {"a/b", url, "b"},
      {"..\\x", url, "x"},
      {"C:\\Windows\\evil.dll", url, "evil.dll"},
      {"..", url, "from-url.bin"},
      {".", url, "from-url.bin"},
      {"dir/..", url, "from-url.bin"},
      {"dir/", url, "from-url.bin"},
      {"dir\\", url, "from-url.bin"},
      {"", url, "from-url.bin"},
      {std::string("a\0b", 3), url, "from-url.bin"},
      {"line\nbreak.txt", url, "from-url.bin"},
      {"tab\t.txt", url, "from-url.bin"},
      {"del\x7F.txt", url, "from-url.bin"},
      // The URL is the next source and is held to the same rules.
      {"..", "https://h.example/a\\..", "download"},
      {"..", "https://h.example/x/..", "download"},
      {"..", "https://h.example/a%2F..%2Fb", "a%2F..%2Fb"},
  };
  for (const auto& c : cases) {
    auto chosen = t.choose(c.url, c.proposed);
    // PrintToString escapes control bytes, which keeps a failure message readable for the NUL and
    // newline cases.
    EXPECT_EQ(chosen, t.downloads() / named(c.expected)) << "proposed " << testing::PrintToString(c.proposed);
    // States the rule itself, apart from the expected names: whatever is proposed, the result lies
    // directly in Downloads.
    EXPECT_EQ(chosen.parent_path(), t.downloads());
  }
}

TEST(DownloadName, WindowsRulesKeepTheNameAPlainFileInTheFolder) {
  struct Case {
    std::string raw;
    std::optional<std::string> windows;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"Bericht \u00dc.pdf", "Bericht \u00dc.pdf"},
      // A drive-relative path, a stream of another file, the other forbidden characters.
      {"D:evil.dll", "D_evil.dll"},
      {"report.pdf:hidden", "report.pdf_hidden"},
      {"a<b>c\"d|e?f*g.txt", "a_b_c_d_e_f_g.txt"},
      {"C:\\Windows\\evil.dll", "evil.dll"},
      // Windows would open another name than the one checked.
      {"report.pdf.", "report.pdf"},
      {"report.pdf . ", "report.pdf"},
      {"...", std::nullopt},
      {" ", std::nullopt},
      // Devices, with any extension and in any case.
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"PRN .pdf", "_PRN .pdf"},
      {"COM1", "_COM1"},
      {"lpt9.pdf", "_lpt9.pdf"},
      {"COM0.txt", "_COM0.txt"},
      {"COM\u00b9.txt", "_COM\u00b9.txt"},
      {"LPT\u00b3", "_LPT\u00b3"},
      {"CONOUT$.log", "_CONOUT$.log"},
      {"CON.", "_CON"},
      // Only the whole first part names a device.
      {"CONTRACT.pdf", "CONTRACT.pdf"},
      {"COM10.txt", "COM10.txt"},
      {"report.con", "report.con"},
      {"my nul.txt", "my nul.txt"},
      {"line\nbreak.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_file_name(c.raw, NameRules::windows), c.windows) << testing::PrintToString(c.raw);
  }
  // Elsewhere these are names like any other.
  for (const char* raw : {"D:evil.dll", "CON", "report.pdf.", "a<b>.txt"}) {
    EXPECT_EQ(download_file_name(raw, NameRules::posix), raw);
  }
}

#ifdef _WIN32
// On the disk: each name is a file of its own directly in Downloads.
TEST(DownloadPath, WindowsNamesLandInTheFolder) {
  DownloadsApp t;
  t.lay_out({"report.pdf"});
  struct Case {
    std::string proposed;
    std::string url;
    std::string expected;
  };
  const std::string url = "https://www.ostrum.com/files/from-url.bin";
  const Case cases[] = {
      {"D:evil.dll", url, "D_evil.dll"},
      {"", "https://www.ostrum.com/files/Z:evil.dll", "Z_evil.dll"},
      {"report.pdf:hidden", url, "report.pdf_hidden"},
      {"NUL.txt", url, "_NUL.txt"},
      {"COM1", url, "_COM1"},
      {"notes.txt. ", url, "notes.txt"},
  };
  for (const auto& c : cases) {
    const fs::path chosen = t.choose(c.url, c.proposed);
    EXPECT_EQ(chosen, t.downloads() / named(c.expected)) << c.proposed;
    write_text(chosen, "new " + c.expected);
    EXPECT_EQ(read_text(t.downloads() / named(c.expected)), "new " + c.expected);
  }
  EXPECT_EQ(read_text(t.downloads() / "report.pdf"), "old report.pdf") << "no stream written to it";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.downloads())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"D_evil.dll", "Z_evil.dll", "_COM1", "_NUL.txt", "notes.txt",
                                             "report.pdf", "report.pdf_hidden"}));
}
#endif

// A name longer than a file system takes, also one that only escaping made
// that long, becomes one that fits, with room for the suffix of the file the
// engine writes until the download ends.
TEST(DownloadPath, OverlongNamesAreShortenedToFit) {
  DownloadsApp t;
  t.lay_out({});
  struct Case {
    const char* what;
    std::string url;
    std::string proposed;
    std::string starts_with;
  };
  std::string euros;
  for (int i = 0; i < 40; ++i) euros += "%E2%82%AC";
  const Case cases[] = {
#ifndef _WIN32  // on Windows the engine's addresses are UTF-16 text, valid by construction
      {"URL segment of 96 bytes, 286 escaped", "btps:/\xF9\xF9\xF9\xF9,\xF9" + std::string(90, '\x99'), "",
       "%F9%F9%F9%F9,%F9%99%99"},
#endif
      {"URL segment of 360 bytes as written", "https://h.example/" + euros, "", "%E2%82%AC%E2%82%AC"},
      {"proposed name", "https://h.example/r", std::string(300, 'a') + ".pdf", std::string(200, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path chosen = t.choose(c.url, c.proposed);
    EXPECT_EQ(chosen.parent_path(), t.downloads());
    const std::string name = chosen.filename().string();
    EXPECT_LE(name.size(), 244u);
    EXPECT_TRUE(name.starts_with(c.starts_with)) << name;
    write_text(chosen.string() + ".wkdownload", "partial");
    write_text(chosen, "new");
    EXPECT_EQ(read_text(chosen), "new");
  }
}

TEST(DownloadPath, AllNumberedNamesTakenGivesAFreshTokenName) {
  DownloadsApp t;
  std::vector<std::string> present = {"report.pdf"};
  // Together with report.pdf this takes every name up to report (9999).pdf, so the search by
  // number must have given up by then.
  for (int i = 1; i <= 9999; ++i) present.push_back("report (" + std::to_string(i) + ").pdf");
  t.lay_out(present);

  auto first = t.choose("https://h.example/r", "report.pdf");
  EXPECT_EQ(first.parent_path(), t.downloads());
  // In place of a number the brackets now hold 16 lower-case hexadecimal digits.
  EXPECT_TRUE(std::regex_match(first.filename().string(), std::regex(R"(report \([0-9a-f]{16}\)\.pdf)")))
      << first;
  EXPECT_FALSE(fs::exists(first));

  write_text(first, "taken");
  // With the first token name on disk, a second request must produce a different one.
  auto second = t.choose("https://h.example/r", "report.pdf");
  EXPECT_NE(second, first);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(read_text(t.downloads() / "report (9999).pdf"), "old report (9999).pdf");
}

// A taken name near the limit still gives a free name that fits, with room
// for the engine's suffix: the stem is shortened, never cutting a character
// in half.
TEST(DownloadPath, LongTakenNamesAreShortenedToFit) {
  DownloadsApp t;
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* what;
    std::string name;  // present already
    std::string expected;
  };
  const Case cases[] = {
      {"ASCII", std::string(240, 'a') + ".pdf", std::string(236, 'a') + " (1).pdf"},
      {"two-byte characters", repeat("\u00e9", 120) + ".pdf", repeat("\u00e9", 118) + " (1).pdf"},
      {"three-byte characters", repeat("\u20ac", 80) + ".txt", repeat("\u20ac", 78) + " (1).txt"},
      {"four-byte characters", repeat("\U0001F4C4", 60) + ".md", repeat("\U0001F4C4", 59) + " (1).md"},
      {"no extension", std::string(244, 'n'), std::string(240, 'n') + " (1)"},
      {"an extension that leaves no room", "a." + std::string(252, 'x'), "a (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t.lay_out({c.name});
    const fs::path chosen = t.choose("https://h.example/r", c.name);
    EXPECT_EQ(chosen, t.downloads() / named(c.expected));
    EXPECT_LE(chosen.filename().native().size(), 244u);
    write_text(chosen.string() + ".wkdownload", "partial");
    write_text(chosen, "new");  // the name can really be created
    EXPECT_EQ(read_text(chosen), "new");
  }
  // The next one along shortens the stem by one more place.
  t.lay_out({std::string(240, 'a') + ".pdf"});
  for (int i = 1; i <= 9; ++i)
    write_text(t.downloads() / (std::string(236, 'a') + " (" + std::to_string(i) + ").pdf"), "x");
  EXPECT_EQ(t.choose("https://h.example/r", std::string(240, 'a') + ".pdf"),
            t.downloads() / (std::string(235, 'a') + " (10).pdf"));
}

TEST(DownloadPath, DanglingLinkCountsAsTaken) {
  DownloadsApp t;
  t.lay_out({});
  TempDir outside;
  std::error_code ec;
  // The target is never created. A check that follows links would call report.pdf free, and
  // writing there would then create planted.pdf outside Downloads.
  fs::create_symlink(outside / "planted.pdf", t.downloads() / "report.pdf", ec);
  // Windows gives symbolic links only to accounts with the privilege.
  if (ec) GTEST_SKIP() << "cannot make a symbolic link here: " << ec.message();
  EXPECT_EQ(t.choose("https://h.example/r", "report.pdf"), t.downloads() / "report (1).pdf");
}

// Restores the process's working directory.
class InDirectory {
 public:
  // The old directory is read in the initializer, before the body changes it.
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(DownloadPath, FolderFallsBackWhenTheDesktopCannotTell) {
  struct Case {
    const char* what;
    bool downloads_fails, home_fails, cwd_fails;
    // A function and not a value, because the folders are known only once the case's own desktop
    // exists.
    fs::path (*folder)(const shell::headless::Desktop&);
  };
  // Each row takes away one more source, which gives the order: the desktop's downloads folder,
  // Downloads under home, Downloads under the current directory, and last the bare relative path.
  const Case cases[] = {
      {"desktop folder", false, false, false, [](const auto& d) { return d.downloads_dir(); }},
      {"home folder", true, false, false, [](const auto& d) { return d.home_dir() / "Downloads"; }},
      {"working directory", true, true, false, [](const auto& d) { return d.current_dir() / "Downloads"; }},
      {"relative", true, true, true, [](const auto&) { return fs::path("Downloads"); }},
  };
  for (const auto& c : cases) {
    shell::headless::Options o;
    o.downloads_dir_fails = c.downloads_fails;
    o.home_dir_fails = c.home_fails;
    o.current_dir_fails = c.cwd_fails;
    DownloadsApp t(o);
    TempDir cwd;
    // Declared after cwd and so destroyed before it: the process has left the directory by the
    // time cwd goes, and Windows does not remove a current directory. The relative case also needs
    // it, to keep its Downloads folder out of the directory the tests run in.
    InDirectory in(cwd.path());
    const fs::path folder = c.folder(t.desktop());
    EXPECT_EQ(t.choose("https://h.example/r", "report.pdf"), folder / "report.pdf") << c.what;
    // In the relative case cwd starts fresh, so the folder exists only if choosing the path
    // created it.
    EXPECT_TRUE(fs::is_directory(folder)) << c.what;
  }
}

TEST(DownloadPath, UncreatableFolderIsNotAnError) {
  DownloadsApp t;
  // A plain file in place of the home folder means that nothing can be created under it. The path
  // is still returned, which leaves it to the later write to fail.
  fs::remove_all(t.desktop().home_dir());
  write_text(t.desktop().home_dir(), "a file where the folder should be");
  EXPECT_EQ(t.choose("https://h.example/r", "report.pdf"), t.downloads() / "report.pdf");
}

TEST(DownloadNotification, TextsByOutcome) {
  DownloadsApp t;
  struct Case {
    std::optional<fs::path> path;
    bool success;
    Notification expected;
  };
  // The text uses only the last component of the path. With no path, a name that is not UTF-8, or
  // "/", which has no last component, the word "file" stands in.
  const Case cases[] = {
      {"/home/u/Downloads/report.pdf",
       true,
       {"Veltro Tessera download complete", "report.pdf saved to Downloads"}},
      {"/home/u/Downloads/report.pdf",
       false,
       {"Veltro Tessera download failed", "Could not download report.pdf"}},
      {std::nullopt, true, {"Veltro Tessera download complete", "file saved to Downloads"}},
      {std::nullopt, false, {"Veltro Tessera download failed", "Could not download file"}},
#ifndef _WIN32  // a Windows name is UTF-16: it cannot hold bytes that are not UTF-8
      {"/home/u/Downloads/\xFF.pdf", true, {"Veltro Tessera download complete", "file saved to Downloads"}},
#endif
      {"/", false, {"Veltro Tessera download failed", "Could not download file"}},
  };
  for (const auto& c : cases) {
    notify_download_finished(t.app(), kProduct, c.path, c.success);
    auto shown = t.desktop().notifications();
    ASSERT_FALSE(shown.empty());
    // Notifications pile up over the cases, so the newest belongs to this one; the size check
    // after the loop shows that each call added exactly one.
    EXPECT_EQ(shown.back(), c.expected) << (c.path ? c.path->string() : "no path") << " " << c.success;
  }
  EXPECT_EQ(t.desktop().notifications().size(), std::size(cases));
}

TEST(DownloadNotification, FailingFacilityIsIgnored) {
  DownloadsApp t;
  t.desktop().fail("notification", "the notification centre is off");
  notify_download_finished(t.app(), kProduct, fs::path("report.pdf"), true);
  // The same failure again, this time by way of the hook; the app has to keep running after both.
  t.page()->finish_download("https://h.example/r", fs::path("report.pdf"), false);
  EXPECT_TRUE(t.desktop().notifications().empty());
  EXPECT_TRUE(t.desktop().running());
}

TEST(DownloadHook, ChoosesTheDestinationAndReportsTheOutcome) {
  DownloadsApp t;
  t.lay_out({"report.pdf"});
  auto dest = t.page()->start_download("https://h.example/files/report.pdf", "/tmp/engine/report.pdf");
  ASSERT_TRUE(dest) << "the download was refused";
  EXPECT_EQ(*dest, t.downloads() / "report (1).pdf");

  t.page()->finish_download("https://h.example/files/report.pdf", *dest, true);
  // No download was started for this URL, so there is no chosen file to name and the text says
  // "file".
  t.page()->finish_download("https://h.example/files/other.zip", std::nullopt, false);  // cancelled
  EXPECT_EQ(t.desktop().notifications(),
            (std::vector<Notification>{
                {"Veltro Tessera download complete", "report (1).pdf saved to Downloads"},
                {"Veltro Tessera download failed", "Could not download file"},
            }));
}

// The engine reports no path when a download fails or is cancelled; the
// notification still names the file the program chose for it.
TEST(DownloadHook, AFailedDownloadWithoutAPathIsNamedByItsChosenFile) {
  DownloadsApp t;
  t.lay_out({});
  // The URL ends in q3.pdf and the proposal in report.pdf, so the name in the notification shows
  // which of them it was taken from.
  auto dest = t.page()->start_download("https://h.example/files/q3.pdf?sig=abc", "/tmp/engine/report.pdf");
  ASSERT_TRUE(dest);
  // Identifies the download by the destination it was given, while the engine itself reports no
  // path.
  t.page()->finish_download_at(*dest, std::nullopt, false);
  EXPECT_EQ(t.desktop().notifications(),
            (std::vector<Notification>{{"Veltro Tessera download failed", "Could not download report.pdf"}}));
}

// The engine writes to a file of its own until a download ends, so a name
// given to a running download is not on disk yet and must not be given twice.
TEST(DownloadHook, NamesOfRunningDownloadsAreNotGivenTwice) {
  DownloadsApp t;
  const std::string url = "https://h.example/files/report.pdf";
  // A refused download turns into a path that matches no expectation, so the comparison fails
  // instead of an empty optional being read.
  auto start = [&] { return t.page()->start_download(url, "/tmp/engine/report.pdf").value_or("<refused>"); };
  // On success the file is written before the report, so the name stays taken on disk once the
  // running download no longer holds it.
  auto finish = [&](const fs::path& dest, bool success) {
    if (success) write_text(dest, "pdf");
    t.page()->finish_download(url, dest, success);
  };

  const auto first = start();
  const auto second = start();  // a double click on Export
  EXPECT_EQ(first, t.downloads() / "report.pdf");
  EXPECT_EQ(second, t.downloads() / "report (1).pdf");

  finish(first, true);  // on disk now
  // report.pdf is now taken by the file and report (1).pdf by the second download, which leaves 2.
  const auto third = start();
  EXPECT_EQ(third, t.downloads() / "report (2).pdf");

  finish(second, false);  // failed: its name is free again
  EXPECT_EQ(start(), t.downloads() / "report (1).pdf");

  // Still running are the third download with report (2).pdf and, started after it, the one that
  // got report (1).pdf again. The older one ends, so 2 comes free.
  t.page()->finish_download(url, std::nullopt, false);  // no path reported: the oldest of the URL
  EXPECT_EQ(start(), t.downloads() / "report (2).pdf");
}

// However a download ends, its name is free again, and only its name: the
// engine may report another path than the one given, or none at all (a
// failure or a cancel).
TEST(DownloadHook, ANameIsReleasedByTheDownloadItWasGivenToWhateverItsEnd) {
  const std::string url = "https://h.example/files/report.pdf";
  struct Case {
    const char* what;
    bool first;                           // which of two running downloads ends
    std::optional<std::string> reported;  // the path the engine reports, in Downloads
    bool success;
    std::vector<std::string> next;  // names the next two downloads get
  };
  // The two downloads hold report.pdf and report (1).pdf. When the older ends, the next two get
  // report.pdf and then 2, since 1 is still held; when the newer ends, they get 1 and 2. A file
  // finished elsewhere, such as report-1.pdf, takes none of these names.
  const Case cases[] = {
      {"the newer fails without a path", false, std::nullopt, false, {"report (1).pdf", "report (2).pdf"}},
      {"the older is cancelled", true, std::nullopt, false, {"report.pdf", "report (2).pdf"}},
      {"the older fails at its path", true, "report.pdf", false, {"report.pdf", "report (2).pdf"}},
      {"the older finishes elsewhere", true, "report-1.pdf", true, {"report.pdf", "report (2).pdf"}},
      {"the newer finishes elsewhere", false, "report-2.pdf", true, {"report (1).pdf", "report (2).pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new app for each case, so that names still held by the previous case's downloads do not
    // count.
    DownloadsApp t;
    t.lay_out({});
    auto start = [&] { return t.page()->start_download(url, "report.pdf").value_or("<refused>"); };
    const fs::path first = start();
    const fs::path second = start();
    ASSERT_EQ(first, t.downloads() / "report.pdf");
    ASSERT_EQ(second, t.downloads() / "report (1).pdf");

    std::optional<fs::path> reported;
    if (c.reported) reported = t.downloads() / *c.reported;
    // Dereferenced without a check: a case with success set must also give a reported path.
    if (c.success) write_text(*reported, "pdf");
    t.page()->finish_download_at(c.first ? first : second, reported, c.success);

    std::vector<std::string> next;
    // Both downloads are left running, so the second must also avoid the name the first has just
    // received.
    for (int i = 0; i < 2; ++i) next.push_back(start().filename().string());
    EXPECT_EQ(next, c.next);
  }
}

TEST(DownloadHook, AlwaysAllows) {
  DownloadsApp t;
  // Neither the proposal nor the URL yields a name, yet the download is allowed and receives the
  // last fallback.
  shell::DownloadEvent requested{shell::DownloadEvent::Kind::requested, "not a url", "..", std::nullopt,
                                 false};
  EXPECT_TRUE(handle_download(t.app(), kProduct, requested));
  EXPECT_EQ(requested.destination, t.downloads() / "download");

  // A finish event for a download that was never started is accepted too.
  shell::DownloadEvent failed{
      shell::DownloadEvent::Kind::finished, "https://h.example/r", {}, std::nullopt, false};
  EXPECT_TRUE(handle_download(t.app(), kProduct, failed));
  // From here on the notification fails, which must not change the answer given to the engine.
  t.desktop().fail("notification", "off");
  shell::DownloadEvent done{
      shell::DownloadEvent::Kind::finished, "https://h.example/r", {}, fs::path("r"), true};
  EXPECT_TRUE(handle_download(t.app(), kProduct, done));
}

}  // namespace
}  // namespace ostrum
