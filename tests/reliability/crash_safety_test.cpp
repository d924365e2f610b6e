// A writer killed at any moment leaves cookies.json holding one complete set:
// never torn, never empty, never gone once it existed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "reliability_support.hpp"

namespace reliability {
namespace {

TEST(CrashSafety, AWriterKilledAtAnyMomentLeavesTheLastCompleteSet) {
  const int kills = env_count("VT_CRASH_KILLS", 300);
  const auto budget = std::chrono::seconds(env_count("VT_CRASH_SECONDS", 20));
  const unsigned seed = static_cast<unsigned>(env_count("VT_CRASH_SEED", static_cast<int>(std::random_device{}() >> 1)));
  SCOPED_TRACE("VT_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  // Long enough for several writes, short enough to land inside the first.
  std::uniform_int_distribution<int> delay_us(0, 8000);

  ScratchDir dir;
  const auto path = dir / "cookies.json";
  const auto stop_at = std::chrono::steady_clock::now() + budget;
  bool existed = false;
  std::uint64_t last = 0;
  int done = 0, after_own_write = 0, mid_write = 0;
  for (; done < kills && std::chrono::steady_clock::now() < stop_at; ++done) {
    // Each writer numbers its sets beyond every earlier writer's.
    const std::uint64_t first = static_cast<std::uint64_t>(done) * 1000000;
    const std::string first_text = std::to_string(first);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(VT_COOKIE_WRITER, VT_COOKIE_WRITER, path.c_str(), first_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "kill " << done << ": the writer ended by itself, status " << status;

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

    // A killed writer leaves at most its own temporary file.
    for (const auto& name : temp_files(dir.path())) {
      ASSERT_EQ(name, "cookies.tmp." + std::to_string(pid)) << "kill " << done;
      ++mid_write;
      std::filesystem::remove(dir / name);
    }
  }
  std::printf("[ crash    ] %d kills, %d after the victim's own write, %d inside a write\n", done, after_own_write,
              mid_write);
  // Otherwise the kills never met the window the test is about.
  EXPECT_GE(done, std::min(kills, 50));
  EXPECT_GT(after_own_write, 0);
  EXPECT_GT(mid_write, 0);
}

}  // namespace
}  // namespace reliability
