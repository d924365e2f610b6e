/*
 * Tests how update artifacts are recognised, staged and unpacked, and which file of an archive is
 * taken as the installer. Most tests run a table of cases through one function and, where files
 * are written, give each case its own folder from fresh_dir, so what is found on disk comes from
 * that case. Failures are compared by their full message, so rewording an error means changing the
 * tables too.
 */
#include "shell/update/artifact.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace shell::update {
namespace {

namespace fs = std::filesystem;
using namespace shell::update::testing;

// Contains no zero byte, so building the string from the literal keeps all eight bytes. One case
// below cuts it to seven and expects a refusal.
const std::string kMsiMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
// An ar archive's global header and one member header of 60 bytes.
std::string ar_member(const std::string& name) {
  std::string header = name;
  // Pads the name to its fixed 16 columns; the other fields add 44 characters, which makes 60. A
  // name longer than 16 would be cut.
  header.resize(16, ' ');
  header += "1700000000  0     0     100644  4         `\n";
  return header;
}
// The content "2.0\n" is four bytes long, matching the size of 4 written in the member header.
const std::string kDeb = "!<arch>\n" + ar_member("debian-binary") + "2.0\n";

TEST(IdentifyArtifact, ByFirstBytes) {
  using K = ArtifactKind;
  // An empty `kind` means the bytes must be refused. The zip cases use std::string with an
  // explicit length, so the number of bytes does not depend on where a zero byte would end a
  // literal.
  const struct {
    std::string bytes;
    std::optional<ArtifactKind> kind;
  } cases[] = {
      {"MZ\x90\x00", K::windows_program},
      {"MZ", K::windows_program},
      {kMsiMagic + "rest", K::windows_installer_package},
      {std::string("PK\x03\x04", 4), K::zip},
      {std::string("PK\x05\x06", 4), K::zip},
      {std::string("PK\x07\x08", 4), K::zip},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"Mz", std::nullopt},
      {kMsiMagic.substr(0, 7), std::nullopt},
      {std::string("PK\x01\x02", 4), std::nullopt},
      {std::string("\x7f") + "ELF", std::nullopt},
      {kDeb, K::debian_package},
      {"!<arch>\n" + ar_member("debian-binary/"), K::debian_package},  // the GNU name form
      {"!<arch>\n" + ar_member("control.tar.xz"), std::nullopt},       // an ar, not a package
      {"!<arch>\n" + ar_member("debian-binaryx"), std::nullopt},
      {"!<arch>\ndebian-binary", std::nullopt},  // cut short in the member header
      {"!<arch>\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto kind = identify_artifact(c.bytes);
    if (c.kind) {
      // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
      // without a value.
      ASSERT_TRUE(kind) << c.bytes;
      EXPECT_EQ(*kind, *c.kind) << c.bytes;
    } else {
      ASSERT_FALSE(kind) << c.bytes;
      EXPECT_EQ(kind.error(), "invalid updater binary format");
    }
  }
}

TEST(StageArtifact, WritesProgramsAndPackagesIntoAPrivateFolder) {
  const struct {
    std::string bytes;
    InstallerKind kind;
    const char* name;
  } cases[] = {
      {"MZ setup", InstallerKind::nsis, "veltro-update.exe"},
      {kMsiMagic + " package", InstallerKind::msi, "veltro-update.msi"},
      {kDeb + "control and data", InstallerKind::deb, "veltro-update.deb"},
  };
  for (const auto& c : cases) {
    const fs::path parent = fresh_dir("stage");
    auto staged = stage_artifact(c.bytes, parent);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->kind, c.kind);
    EXPECT_EQ(staged->path.filename(), c.name);
    // The installer lies exactly one new folder below `parent`, not in `parent` itself.
    EXPECT_EQ(staged->path.parent_path().parent_path(), parent);
    // An exact comparison: the owner has full access, and any permission for group or others fails
    // the test.
    EXPECT_EQ(fs::status(staged->path.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(read_file(staged->path), c.bytes);
  }
}

// "First" means archive order, and the kind outweighs the position: bin/Setup.EXE is taken
// although first.msi comes before it, and second.exe loses by coming later. The upper-case
// extension shows that case is ignored.
TEST(StageArtifact, UnpacksAnArchiveAndTakesTheFirstExeElseTheFirstMsi) {
  const struct {
    const char* name;
    std::vector<ZipEntry> entries;
    InstallerKind kind;
    const char* installer;
  } cases[] = {
      {"exe before msi",
       {{"docs/", "", true},
        {"docs/readme.txt", "read me"},
        {"first.msi", "msi"},
        {"bin/Setup.EXE", "MZ 1"},
        {"second.exe", "MZ 2"}},
       InstallerKind::nsis,
       "bin/Setup.EXE"},
      {"msi only",
       {{"readme.txt", "x"}, {"pkg/app.msi", "msi 1"}, {"app2.msi", "msi 2"}},
       InstallerKind::msi,
       "pkg/app.msi"},
  };
  for (const auto& c : cases) {
    const fs::path parent = fresh_dir("stage-zip");
    auto staged = stage_artifact(make_zip(c.entries), parent);
    ASSERT_TRUE(staged) << c.name << ": " << staged.error();
    // The test cannot know the name of the staging folder, so it reads it from disk as the one
    // entry in the fresh parent.
    const fs::path dir = fs::path(fs::directory_iterator(parent)->path());
    EXPECT_EQ(staged->kind, c.kind) << c.name;
    EXPECT_EQ(staged->path, dir / c.installer) << c.name;
    for (const auto& e : c.entries) {
      // The other files are unpacked as well, not just the installer. Directory entries have no
      // content to compare.
      if (!e.directory) {
        EXPECT_EQ(read_file(dir / e.name), e.content) << c.name << ": " << e.name;
      }
    }
  }
}

TEST(StageArtifact, FailsWithoutLeavingAnythingBehind) {
  // "setup.exe/" is a directory, so its name does not make it an installer. The broken archive has
  // 4 signature bytes and 7 of garbage, hence the length 11; it is recognised as a zip and fails
  // only when read.
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"unknown format", "#!/bin/sh\n", "invalid updater binary format"},
      {"archive without installer", make_zip({{"readme.txt", "x"}, {"setup.exe/", "", true}}),
       "the update archive holds no installer (.exe or .msi)"},
      {"broken archive", std::string("PK\x03\x04garbage", 11),
       "the update archive cannot be read: Not a zip archive"},
  };
  for (const auto& c : cases) {
    const fs::path parent = fresh_dir("stage-fail");
    auto staged = stage_artifact(c.bytes, parent);
    ASSERT_FALSE(staged) << c.name;
    EXPECT_EQ(staged.error(), c.error) << c.name;
    // The staging folder itself must be gone too, not just the files in it.
    EXPECT_TRUE(fs::is_empty(parent)) << c.name;
  }
}

TEST(ExtractZip, RefusesEntriesThatLeaveTheFolderBeforeWritingAnything) {
  // In "a/../../evil.exe" the first ".." only undoes "a" and the second one leaves the folder.
  // Backslashes, drive letters and colons are refused whatever system the test runs on. The link
  // entry's last flag marks it as a symbolic link, with the target as its content.
  const struct {
    ZipEntry entry;
    std::string error;
  } cases[] = {
      {{"../evil.exe", "MZ"}, "the update archive holds a path that leaves its folder: `../evil.exe`"},
      {{"a/../../evil.exe", "MZ"},
       "the update archive holds a path that leaves its folder: `a/../../evil.exe`"},
      {{"/tmp/evil.exe", "MZ"}, "the update archive holds a path that leaves its folder: `/tmp/evil.exe`"},
      {{"..\\evil.exe", "MZ"}, "the update archive holds a path that leaves its folder: `..\\evil.exe`"},
      {{"\\evil.exe", "MZ"}, "the update archive holds a path that leaves its folder: `\\evil.exe`"},
      {{"C:\\evil.exe", "MZ"}, "the update archive holds a path that leaves its folder: `C:\\evil.exe`"},
      {{"c:evil.exe", "MZ"}, "the update archive holds a path that leaves its folder: `c:evil.exe`"},
      {{"setup.exe:stream", "MZ"},
       "the update archive holds a path that leaves its folder: `setup.exe:stream`"},
      {{"link", "/etc", false, true}, "the update archive holds a symbolic link, which is refused: `link`"},
  };
  for (const auto& c : cases) {
    const fs::path dest = fresh_dir("slip");
    // A harmless entry first: it must not be written either.
    auto files = extract_zip(make_zip({{"setup.exe", "MZ ok"}, c.entry}), dest);
    ASSERT_FALSE(files) << c.entry.name;
    EXPECT_EQ(files.error(), c.error);
    // Shows that the paths of all entries are checked before the first write, since setup.exe
    // comes earlier and would otherwise be here.
    EXPECT_TRUE(fs::is_empty(dest)) << c.entry.name;
  }
}

// Two dots inside a name, or three alone, are ordinary names; only a component of exactly ".."
// steps up.
TEST(ExtractZip, KeepsHarmlessOddNamesInside) {
  const fs::path dest = fresh_dir("odd");
  auto files = extract_zip(make_zip({{"./a/./b.exe", "1"}, {"a//c..d.exe", "2"}, {"...", "3"}}), dest);
  ASSERT_TRUE(files) << files.error();
  // The returned names stay as the archive spells them, while on disk the "." and empty components
  // vanish: "./a/./b.exe" is written to a/b.exe.
  EXPECT_EQ(*files, (std::vector<std::string>{"./a/./b.exe", "a//c..d.exe", "..."}));
  EXPECT_EQ(files_below(dest), (std::vector<std::string>{"...", "a/b.exe", "a/c..d.exe"}));
}

TEST(PickInstaller, FirstExeElseFirstMsi) {
  // `expected` is an index into `files`: in the first case b/Setup.Exe at 2 beats a.msi at 1.
  // "setup.exe.txt" ends in another extension and "msi" has no dot, so neither counts.
  const struct {
    std::vector<std::string> files;
    std::optional<std::size_t> expected;
  } cases[] = {
      {{"readme.txt", "a.msi", "b/Setup.Exe", "c.exe"}, 2},
      {{"a.msi", "b.MSI"}, 0},
      {{"readme.txt", "setup.exe.txt", "msi"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pick_installer(c.files), c.expected) << ::testing::PrintToString(c.files);
}

}  // namespace
}  // namespace shell::update
