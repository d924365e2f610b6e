// A writer killed at any moment leaves cookies.json holding one complete set:
// never torn, never empty, never gone once it existed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "reliability_support.hpp"

namespace reliability {
namespace {

pid_t start_writer(const std::filesystem::path& path, std::uint64_t first) {
  const std::string first_text = std::to_string(first);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(VT_COOKIE_WRITER, VT_COOKIE_WRITER, path.c_str(), first_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// From the start of a writer to the end of its first write, which depends
// mostly on how long the disk takes to sync.
std::chrono::microseconds first_write_time(const std::filesystem::path& dir) {
  const auto path = dir / "cookies.json";
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = start_writer(path, 0);
  if (pid < 0) return std::chrono::milliseconds(10);
  while (!std::filesystem::exists(path) &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return std::chrono::duration_cast<std::chrono::microseconds>(took);
}

struct Disk {
  const char* name;
  std::filesystem::path folder;
  int kills;  // by default; VT_CRASH_KILLS overrides
};

void PrintTo(const Disk& disk, std::ostream* out) {
  *out << disk.folder;
}

// The usual temporary folder, where every write waits for the disk, and a
// memory disk, where the writes are fast enough for many kills in little time.
class CrashSafety : public ::testing::TestWithParam<Disk> {};

TEST_P(CrashSafety, AWriterKilledAtAnyMomentLeavesTheLastCompleteSet) {
  if (!std::filesystem::is_directory(GetParam().folder))
    GTEST_SKIP() << GetParam().folder << " does not exist";
  const int kills = env_count("VT_CRASH_KILLS", GetParam().kills);
  const auto budget = std::chrono::seconds(env_count("VT_CRASH_SECONDS", 4));
  const unsigned seed =
      static_cast<unsigned>(env_count("VT_CRASH_SEED", static_cast<int>(std::random_device{}() >> 1)));
  SCOPED_TRACE("VT_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);

  ScratchDir dir(GetParam().folder);
  // From late in the writer's start-up to a few writes in.
  const long first_write = std::clamp<long>(first_write_time(dir.path()).count(), 1000, 500000);
  std::uniform_int_distribution<long> delay_us(first_write / 2, 2 * first_write);
  const auto path = dir / "cookies.json";
  const auto stop_at = std::chrono::steady_clock::now() + budget;
  bool existed = false;
  std::uint64_t last = 0;
  int done = 0, after_own_write = 0, mid_write = 0;
  for (; done < kills && std::chrono::steady_clock::now() < stop_at; ++done) {
    // Each writer numbers its sets beyond every earlier writer's.
    const std::uint64_t first = static_cast<std::uint64_t>(done) * 1000000;
    pid_t pid = start_writer(path, first);
    ASSERT_GE(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "kill " << done << ": the writer ended by itself, status " << status;

    // A killed writer leaves at most its own temporary file.
    for (const auto& name : temp_files(dir.path())) {
      ASSERT_EQ(name, "cookies.tmp." + std::to_string(pid)) << "kill " << done;
      ++mid_write;
      std::filesystem::remove(dir / name);
    }

    auto text = read_bytes(path);
    if (!text) {
      ASSERT_FALSE(existed) << "kill " << done << ": cookies.json disappeared";
      continue;
    }
    existed = true;
    auto parsed = ostrum::parse_stored_cookies(*text);
    ASSERT_TRUE(parsed) << "kill " << done << ": unreadable or empty cookies.json:\n" << text->substr(0, 400);
    auto k = numbered_set_index(*parsed);
    ASSERT_TRUE(k) << "kill " << done << ": not one complete set:\n" << text->substr(0, 400);
    ASSERT_GE(*k, last) << "kill " << done << ": an older set came back";
    last = *k;
    if (*k >= first) ++after_own_write;

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0600u) << "kill " << done;
  }
  std::printf(
      "[ crash    ] first write after %lld us; %d kills, %d after the victim's own write, %d inside a "
      "write\n",
      static_cast<long long>(first_write), done, after_own_write, mid_write);
  // Otherwise the kills never met the writes the test is about.
  EXPECT_GT(after_own_write, 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, CrashSafety,
                         ::testing::Values(Disk{"TempFolder", std::filesystem::temp_directory_path(), 80},
                                           Disk{"MemoryDisk", "/dev/shm", 300}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace reliability
