#include "shell/file.hpp"

#ifdef _WIN32
#include <windows.h>

#include "shell/windows.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace shell {

namespace {

#ifdef _WIN32

std::string os_error_text(DWORD err) {
  return windows::error_text(err);
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Another program (or a reader of ours) holding the file a moment: worth
// more tries, for about a second, before the error is the answer. Short
// waits, as readers come and go quickly and a reader often follows one.
bool held_by_another(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
}

template <class Step>
DWORD retrying(Step step) {
  DWORD err = step();
  DWORD waited = 0;
  for (DWORD wait = 1; err != 0 && held_by_another(err) && waited < 1000;
       wait = std::min<DWORD>(wait * 2, 16)) {
    Sleep(wait);
    waited += wait;
    err = step();
  }
  return err;
}

// 0 or the error of the first failing step. Written through to the disk, so
// that a rename after it never makes a torn file the file. `shared`: others
// may read it meanwhile, as a file written in place is read.
DWORD write_new_file(const std::filesystem::path& path, std::string_view bytes, bool sync, bool shared) {
  // A link in the way is replaced, not followed.
  Handle file{CreateFileW(
      path.c_str(), GENERIC_WRITE, shared ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0,
      nullptr, CREATE_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | (sync ? FILE_FLAG_WRITE_THROUGH : 0), nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return GetLastError();
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.h, bytes.data(), chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(written);
  }
  if (sync && !FlushFileBuffers(file.h)) return GetLastError();
  HANDLE h = file.h;
  file.h = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) return GetLastError();
  return 0;
}

// Windows 10 1709 and later replace a file that readers hold open (sharing
// deletion, as ours do) the way POSIX does; the classic rename refuses while
// any handle is open on the target. Older systems and Wine refuse the flag.
DWORD posix_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  const std::wstring name = std::filesystem::absolute(to, ec).native();
  if (ec) return ERROR_INVALID_PARAMETER;
  Handle file{CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return GetLastError();
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  // FileRenameInfoEx, which mingw's header names only for a newer _WIN32_WINNT
  // than ours; it follows FileDispositionInfoEx, after the directory classes.
  const auto rename_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(FileIdExtdDirectoryRestartInfo + 2);
  if (!SetFileInformationByHandle(file.h, rename_ex, info, static_cast<DWORD>(buffer.size())))
    return GetLastError();
  return 0;
}

DWORD rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (posix_rename(from, to) == 0) return 0;
  return retrying([&]() -> DWORD {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    return GetLastError();
  });
}

#else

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
int write_new_file(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode,
                   bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode ? *mode : 0666);
  if (fd < 0) return errno;
  auto fail = [fd](int err) {
    ::close(fd);
    return err;
  };
  // A leftover from an earlier run may carry other permissions.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(errno);
  if (int err = write_all(fd, bytes); err != 0) return fail(err);
  // The data must be on disk before the rename makes it the file.
  if (sync && ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return errno;
  return 0;
}

#endif

}  // namespace

std::optional<ReplaceFileError> replace_file(const std::filesystem::path& target,
                                             const std::filesystem::path& temporary, std::string_view bytes,
                                             const ReplaceFileOptions& options) {
#ifdef _WIN32
  // The folder's permissions (the user's profile) are what protect the file.
  (void)options;
  if (DWORD err = write_new_file(temporary, bytes, true, false); err != 0) {
    return ReplaceFileError{ReplaceFileError::Step::write_temporary, os_error_text(err)};
  }
  if (DWORD err = rename_over(temporary, target); err != 0) {
    return ReplaceFileError{ReplaceFileError::Step::rename, os_error_text(err)};
  }
#else
  std::optional<mode_t> mode;
  if (options.mode) {
    mode = static_cast<mode_t>(*options.mode);
  } else if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Written in place, the file kept its permissions; replaced, it keeps them too.
    mode = st.st_mode & 07777;
  }
  if (int err = write_new_file(temporary, bytes, mode, true); err != 0) {
    return ReplaceFileError{ReplaceFileError::Step::write_temporary, os_error_text(err)};
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return ReplaceFileError{ReplaceFileError::Step::rename, os_error_text(errno)};
  }
#endif
  return std::nullopt;
}

#ifdef _WIN32
// The per-user application data folders are the user's alone by their
// inherited access rules; there are no mode bits to set.
std::error_code create_private_folders(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec;
  if (!std::filesystem::is_directory(dir, ec))
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code keep_private(const std::filesystem::path&) {
  return {};
}
#else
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
#endif

std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes,
                                      unsigned mode) {
#ifdef _WIN32
  (void)mode;
  if (DWORD err = retrying([&] { return write_new_file(path, bytes, false, true); }); err != 0)
    return os_error_text(err);
#else
  if (int err = write_new_file(path, bytes, static_cast<mode_t>(mode), false); err != 0)
    return os_error_text(err);
#endif
  return std::nullopt;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
#ifdef _WIN32
  // Shared for deletion too, unlike the C library's open: a file a rename has
  // just put in place is still open for deletion a moment, and a reader that
  // does not share that finds it in use.
  Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buf[64 * 1024];
  DWORD n = 0;
  while (ReadFile(file.h, buf, sizeof buf, &n, nullptr)) {
    if (n == 0) return text;
    text.append(buf, n);
  }
  return std::nullopt;
#else
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return std::nullopt;
  std::string text;
  char buf[64 * 1024];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
#endif
}

}  // namespace shell
