// A writer killed at any moment leaves cookies.json holding one complete set:
// never torn, never empty, never gone once it existed.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "shell/windows.hpp"
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "reliability_support.hpp"

namespace reliability {
namespace {

// A writer process, killed without warning.
class Writer {
 public:
  Writer(const std::filesystem::path& path, std::uint64_t first) {
    const std::string first_text = std::to_string(first);
#ifdef _WIN32
    // Beside this test program.
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const auto program = std::filesystem::path(std::wstring(self, n)).parent_path() / "cookie_writer.exe";
    std::wstring command =
        L"\"" + program.wstring() + L"\" \"" + path.wstring() + L"\" " + shell::windows::widen(first_text);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
      id_ = pi.dwProcessId;
    }
#else
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(VT_COOKIE_WRITER, VT_COOKIE_WRITER, path.c_str(), first_text.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    id_ = pid_ > 0 ? static_cast<unsigned long>(pid_) : 0;
#endif
  }
  ~Writer() {
    kill();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool started() const {
    return id_ != 0;
  }
  unsigned long id() const {
    return id_;
  }

  // Kills the writer and waits for it; true when the kill is what ended it.
  bool kill() {
#ifdef _WIN32
    if (!process_) return false;
    constexpr UINT kKilled = 0xDEAD;
    TerminateProcess(process_, kKilled);
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return code == kKilled;
#else
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    const bool waited = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return waited && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
#endif
  }

 private:
  unsigned long id_ = 0;
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
};

// From the start of a writer to the end of its first write, which depends
// mostly on how long the disk takes to sync.
std::chrono::microseconds first_write_time(const std::filesystem::path& dir) {
  const auto path = dir / "cookies.json";
  const auto started = std::chrono::steady_clock::now();
  Writer writer(path, 0);
  if (!writer.started()) return std::chrono::milliseconds(10);
  while (!std::filesystem::exists(path) &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  writer.kill();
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
    Writer writer(path, first);
    ASSERT_TRUE(writer.started());
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(writer.kill()) << "kill " << done << ": the writer ended by itself";

    // A killed writer leaves at most its own temporary file.
    for (const auto& name : temp_files(dir.path())) {
      ASSERT_EQ(name, "cookies.tmp." + std::to_string(writer.id())) << "kill " << done;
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

#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0600u) << "kill " << done;
#endif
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
