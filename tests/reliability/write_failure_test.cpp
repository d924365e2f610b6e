// A write that cannot finish reports the step that failed and leaves the
// previous cookies.json as it was; in the running program the poll logs it.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mount.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>

#include "os_text.hpp"
#include "ostrum/session/cookie_file.hpp"
#include "reliability_support.hpp"
#include "test_app.hpp"

namespace reliability {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
// Prefix of the skip message; the system's text for the failed mount follows it.
constexpr const char* kNoMount = "mounting a tmpfs is not permitted here (needs CAP_SYS_ADMIN): ";

// A small tmpfs on a folder, gone with the object.
class Tmpfs {
 public:
  // A refused mount doesn't throw: it leaves mounted() false and the reason in error(), so that a
  // fixture can skip its tests where mounting isn't allowed.
  Tmpfs(const std::filesystem::path& dir, const char* size) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    // The binds lie on the tmpfs, so they go first and in reverse order. MNT_DETACH takes a mount
    // out of the tree even while something still uses it.
    for (auto it = binds_.rbegin(); it != binds_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folders a second time.
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Remounts in place, so files written before stay readable; a test that needs a previous file
  // has to write it first.
  bool make_read_only() {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // `target` shows `source` and can no longer be replaced by a rename.
  bool bind(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    // Recorded only after success, so the destructor undoes just the binds that exist.
    binds_.push_back(target);
    return true;
  }
  // Takes every free byte; true once the disk refused more.
  bool fill(const std::filesystem::path& filler) {
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    // A disk that is already full may refuse even the new file, which counts as filled.
    if (!f) return errno == ENOSPC;
    // Without a buffer each write reaches the disk at once, so the refusal shows in the loops
    // below and not first in fclose.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string page(4096, 'x');
    while (std::fwrite(page.data(), 1, page.size(), f) == page.size()) {
    }
    // The page loop stops at the first short write; single bytes then use up whatever is left.
    while (std::fputc('x', f) != EOF) {
    }
    // Read before fclose, which may change errno.
    const bool full = errno == ENOSPC;
    std::fclose(f);
    return full;
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
  std::vector<std::filesystem::path> binds_;
};

std::vector<ostrum::StoredCookie> big_set() {
  auto set = numbered_set(8);
  // The value has 6002 characters, so the written file can't fit in one 4096-byte page.
  set[0].value = "8:" + std::string(6000, 'z');
  return set;
}
#endif

// ------------------------------------------------------------------ direct

class WriteFailure : public ::testing::Test {
 protected:
  // Writes a first cookies.json with the code under test and remembers its bytes. Call it before
  // making the disk full or read-only, as it needs a write that succeeds.
  void keep_a_file(const std::filesystem::path& dir) {
    file_ = dir / "cookies.json";
    ASSERT_TRUE(ostrum::write_stored_cookies(file_, numbered_set(1)));
    previous_ = *read_bytes(file_);
  }
  // Compares bytes and not parsed cookies, so a rewrite with the same cookies in another form
  // would show too.
  void expect_previous_file() { EXPECT_EQ(read_bytes(file_), previous_); }

  ScratchDir scratch_;
  std::filesystem::path file_;
  std::string previous_;
};

TEST_F(WriteFailure, ATemporaryNameTakenByAFolderFailsTheTemporaryWrite) {
  keep_a_file(scratch_.path());
  // The writer names its temporary file after the process, and the test runs in that same process:
  // with process number 1234 the folder is cookies.tmp.1234, just where the file has to go.
  std::filesystem::create_directory(scratch_ / ("cookies.tmp." + std::to_string(::getpid())));
  auto r = ostrum::write_stored_cookies(file_, numbered_set(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write tmp: " + shell::testing::folder_in_the_way_text());
  expect_previous_file();
}

TEST_F(WriteFailure, AFolderWhereTheFileBelongsFailsTheRenameAndKeepsTheTemporaryFile) {
  file_ = scratch_ / "cookies.json";
  // A file can't be renamed over a folder. The folder inside shows afterwards that the target
  // wasn't emptied to make room.
  std::filesystem::create_directories(file_ / "inside");
  auto r = ostrum::write_stored_cookies(file_, numbered_set(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rename: " + shell::testing::folder_in_the_way_text());
  EXPECT_TRUE(std::filesystem::is_directory(file_ / "inside"));
  // The temporary file was complete before the rename was tried, so the new cookies can still be
  // read from it.
  auto tmp = read_bytes(scratch_ / ("cookies.tmp." + std::to_string(::getpid())));
  ASSERT_TRUE(tmp);
  EXPECT_EQ(ostrum::parse_stored_cookies(*tmp), numbered_set(2));
}

TEST_F(WriteFailure, AFileWhereAFolderBelongsFailsTheMkdir) {
  // `data` is a plain file, so the parent folder `data/app` can't be created and the write ends
  // before any temporary file.
  std::ofstream(scratch_ / "data") << "not a folder";
  auto r = ostrum::write_stored_cookies(scratch_ / "data" / "app" / "cookies.json", numbered_set(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mkdir: Not a directory");
}

#ifdef _WIN32
// Windows keeps a file from being replaced while another program (a virus
// scanner, an indexer) holds it open without sharing its deletion.
TEST_F(WriteFailure, AFileThatCannotBeReplacedFailsTheRenameAndStaysIntact) {
  keep_a_file(scratch_.path());
  HANDLE held = CreateFileW(file_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto r = ostrum::write_stored_cookies(file_, numbered_set(2));
  // Closed before the checks, so that a failed assertion can't leave the file held.
  CloseHandle(held);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("rename: ")) << r.error();
  expect_previous_file();
  // Let go, the next write goes through.
  ASSERT_TRUE(ostrum::write_stored_cookies(file_, numbered_set(3)));
  EXPECT_EQ(ostrum::load_stored_cookies(file_), numbered_set(3));
}
#else
class SmallDisk : public WriteFailure {
 protected:
  void SetUp() override {
    // 16k is room for four 4096-byte pages: enough for the old file beside a new temporary one,
    // yet quickly filled.
    disk_ = std::make_unique<Tmpfs>(scratch_ / "disk", "16k");
    // A skip in SetUp keeps the test body from running; TearDown still runs.
    if (!disk_->mounted()) GTEST_SKIP() << kNoMount << disk_->error();
  }
  std::filesystem::path disk() const { return scratch_ / "disk"; }
  // The mount point lies inside scratch_, so the disk has to go before that folder does.
  void TearDown() override { disk_.reset(); }

  std::unique_ptr<Tmpfs> disk_;
};

TEST_F(SmallDisk, AFullDiskFailsTheTemporaryWriteAndFreedSpaceLetsTheNextOneThrough) {
  // The previous file takes its space before the filler takes the rest.
  keep_a_file(disk());
  ASSERT_TRUE(disk_->fill(disk() / "filler"));
  auto r = ostrum::write_stored_cookies(file_, big_set());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write tmp: No space left on device");
  expect_previous_file();

  // The old file is still there, so the freed space has to hold the whole new temporary file
  // beside it.
  std::filesystem::remove(disk() / "filler");
  ASSERT_TRUE(ostrum::write_stored_cookies(file_, big_set()));
  EXPECT_EQ(ostrum::load_stored_cookies(file_), big_set());
  // Nothing is left of the failed attempt or of the one that worked.
  EXPECT_EQ(temp_files(disk()), std::vector<std::string>{});
}

TEST_F(SmallDisk, AReadOnlyFolderFailsTheTemporaryWrite) {
  keep_a_file(disk());
  ASSERT_TRUE(disk_->make_read_only()) << std::strerror(errno);
  auto r = ostrum::write_stored_cookies(file_, numbered_set(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write tmp: Read-only file system");
  expect_previous_file();
}

TEST_F(SmallDisk, AMissingFolderOnAReadOnlyDiskFailsTheMkdir) {
  ASSERT_TRUE(disk_->make_read_only()) << std::strerror(errno);
  // The folder `app` doesn't exist, so the write already fails at creating it and never gets to
  // the temporary file.
  auto r = ostrum::write_stored_cookies(disk() / "app" / "cookies.json", numbered_set(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mkdir: Read-only file system");
}

TEST_F(SmallDisk, AFileThatCannotBeReplacedFailsTheRenameAndStaysIntact) {
  keep_a_file(disk());
  // The bind shows a copy with the same bytes, so reading file_ through the mount still gives
  // previous_. The folder stays writable: the temporary file succeeds and only the rename onto a
  // mount point is refused.
  std::filesystem::copy_file(file_, disk() / "shown.json");
  ASSERT_TRUE(disk_->bind(disk() / "shown.json", file_)) << std::strerror(errno);
  auto r = ostrum::write_stored_cookies(file_, numbered_set(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rename: Device or resource busy");
  expect_previous_file();
}
#endif

// ------------------------------------------------------------ the program

// The program with signed-in cookies restored from `data` (the data folder),
// and a new token in the web view that the next poll tries to save.
class PollWriteFailure : public ::testing::Test {
 protected:
  void start(const std::filesystem::path& root) {
    const auto data = root / "appdata" / veltro::test::kIdentifier;
    // On the small disk this folder is already the mount point, and creating it again does
    // nothing.
    std::filesystem::create_directories(data);
    veltro::test::StartOptions options;
    options.cookies_json = ostrum::stored_cookies_to_text(numbered_set(1));
    options.desktop.root = root;
    app_ = std::make_unique<veltro::test::TestApp>(std::move(options));
    app_->desktop().run_for(400ms);  // restored, service opened, poll waiting
    file_ = app_->data_dir() / "cookies.json";
    // Read after the start, so that it holds what the program itself left there, even if it
    // rewrote the file on restoring.
    previous_ = *read_bytes(file_);
  }
  // Puts the cookie into the simulated web view only; it gets to the file when the program next
  // saves while the desktop runs.
  void change_token(const std::string& value) {
    shell::Cookie c;
    c.name = "X-VELTRO-WEBAUTH-TOKEN";
    c.value = value;
    c.domain = ".ostrum.com";
    c.path = "/";
    app_->desktop().window("main")->sim_webview()->put_cookie(c);
  }
  // The latest line wins, as earlier ones may come from the start. Empty when there is none, so a
  // comparison then fails.
  std::string last_cookie_line() {
    std::string last;
    for (auto& l : app_->stderr_lines()) {
      if (l.starts_with("[cookies]")) last = l;
    }
    return last;
  }
  void TearDown() override {
    // Null when SetUp skipped before starting the program.
    if (!app_) return;
    EXPECT_EQ(app_->desktop().thread_failures(), std::vector<std::string>{});
    app_->quit_by_desktop_and_wait();
    app_.reset();
  }

  ScratchDir scratch_;
  std::unique_ptr<veltro::test::TestApp> app_;
  std::filesystem::path file_;
  std::string previous_;
};

TEST_F(PollWriteFailure, IsLoggedAndLeavesTheFileUntilTheWriteWorks) {
  start(scratch_.path());
  // The program runs inside the test process, so this number is the one its writer uses.
  const auto blocker = app_->data_dir() / ("cookies.tmp." + std::to_string(::getpid()));
  std::filesystem::create_directory(blocker);
  change_token("t2");
  app_->desktop().run_for(5s);
  EXPECT_EQ(last_cookie_line(), "[cookies] poll: write tmp: " + shell::testing::folder_in_the_way_text());
  EXPECT_EQ(read_bytes(file_), previous_);

  std::filesystem::remove(blocker);
  // A third value tells this save from the one that failed.
  change_token("t3");
  app_->desktop().run_for(5s);
  auto saved = ostrum::load_stored_cookies(file_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at(0).value, "t3");
}

#ifndef _WIN32
class PollOnSmallDisk : public PollWriteFailure {
 protected:
  void SetUp() override {
    // Mounted before the start, so that the program finds its data folder on the small disk from
    // the beginning.
    disk_ = std::make_unique<Tmpfs>(scratch_ / "appdata" / veltro::test::kIdentifier, "16k");
    if (!disk_->mounted()) GTEST_SKIP() << kNoMount << disk_->error();
    start(scratch_.path());
  }
  void TearDown() override {
    // The program ends first, since it may still use its data folder while quitting; only then is
    // the disk taken away.
    PollWriteFailure::TearDown();
    disk_.reset();
  }
  std::unique_ptr<Tmpfs> disk_;
};

TEST_F(PollOnSmallDisk, AFullDiskIsLoggedAndLeavesTheFile) {
  // Filled only after the start, when cookies.json is already in place.
  ASSERT_TRUE(disk_->fill(app_->data_dir() / "filler"));
  // Longer than a 4096-byte page, so the new file can't fit on the full disk.
  change_token(std::string(6000, 'n'));
  app_->desktop().run_for(5s);
  EXPECT_EQ(last_cookie_line(), "[cookies] poll: write tmp: No space left on device");
  EXPECT_EQ(read_bytes(file_), previous_);
}

TEST_F(PollOnSmallDisk, AReadOnlyDiskIsLoggedAndLeavesTheFile) {
  // Only now, because start() has to write the first cookies.json into this folder.
  ASSERT_TRUE(disk_->make_read_only()) << std::strerror(errno);
  change_token("t2");
  app_->desktop().run_for(5s);
  EXPECT_EQ(last_cookie_line(), "[cookies] poll: write tmp: Read-only file system");
  EXPECT_EQ(read_bytes(file_), previous_);
}

#endif

}  // namespace
}  // namespace reliability
