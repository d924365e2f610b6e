#include "shell/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace shell {

namespace {

std::string os_error_text(int err) {
  return std::generic_category().message(err);
}

// Every byte, retrying interrupted and partial writes; the errno on failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// 0 or the errno of the first failing step; the descriptor is closed either way.
int write_temporary(const std::filesystem::path& temporary, std::string_view bytes,
                    std::optional<mode_t> mode) {
  int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode ? *mode : 0666);
  if (fd < 0) return errno;
  auto fail = [fd](int err) {
    ::close(fd);
    return err;
  };
  // A leftover from an earlier run may carry other permissions.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(errno);
  if (int err = write_all(fd, bytes); err != 0) return fail(err);
  // The data must be on disk before the rename makes it the file.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return errno;
  return 0;
}

}  // namespace

std::optional<ReplaceFileError> replace_file(const std::filesystem::path& target,
                                             const std::filesystem::path& temporary, std::string_view bytes,
                                             const ReplaceFileOptions& options) {
  std::optional<mode_t> mode;
  if (options.mode) {
    mode = static_cast<mode_t>(*options.mode);
  } else if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Written in place, the file kept its permissions; replaced, it keeps them too.
    mode = st.st_mode & 07777;
  }
  if (int err = write_temporary(temporary, bytes, mode); err != 0) {
    return ReplaceFileError{ReplaceFileError::Step::write_temporary, os_error_text(err)};
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return ReplaceFileError{ReplaceFileError::Step::rename, os_error_text(errno)};
  }
  return std::nullopt;
}

std::error_code create_private_folders(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // From the top down; mkdir's mode is narrowed by the umask only, never widened.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code keep_private(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace shell
