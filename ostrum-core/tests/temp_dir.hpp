/*
 * Gives a test its own directory, created in the constructor and deleted with the object.
 */
#pragma once

// A fresh directory per test (in the temporary folder unless told where),
// removed afterwards.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace ostrum::testing_support {

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    static std::atomic<int> counter{0};
    // The process id separates test programs running side by side, and the counter separates
    // directories within one process.
    path_ = base / ("ostrum-core-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // An earlier process with the same id may have left its directory behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace ostrum::testing_support
