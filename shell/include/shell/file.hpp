#pragma once

// Replacing a file whole: the new bytes go to a temporary file in the same
// folder, reach the disk, and a rename puts them in place. A crash or a full
// disk half-way leaves the old file as it was, never a torn one. Permission
// bits apply on POSIX systems; on Windows the folder's access rules hold.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace shell {

struct ReplaceFileOptions {
  // Permission bits of the new file. None: those of the file it replaces, or
  // the usual ones for a new file when there is none.
  std::optional<unsigned> mode;
};

struct ReplaceFileError {
  enum class Step { write_temporary, rename };
  Step step;
  std::string text;  // the system's error
};

// Writes `bytes` to `temporary` (created or truncated, never through a link),
// flushes it to disk and renames it over `target`. On failure `target` is
// untouched; a temporary file that could not be renamed is left in place.
// On Windows a target that a reader holds open is replaced as on POSIX where
// the system can, else the rename is tried again for about a second.
std::optional<ReplaceFileError> replace_file(const std::filesystem::path& target,
                                             const std::filesystem::path& temporary, std::string_view bytes,
                                             const ReplaceFileOptions& options = {});

// Creates `dir` and each missing folder above it with mode 0700, whatever the
// process's umask: the program's data folder holds the sign-in, also in the
// web engine's files that it does not write itself.
std::error_code create_private_folders(const std::filesystem::path& dir);

// Takes group and other access away from the existing folder `dir` (not from
// the folders above it): a data folder made by an earlier version may have it.
std::error_code keep_private(const std::filesystem::path& dir);

// Writes `bytes` into `path` in place (created or truncated, never through a
// link, with permission bits `mode`); the system's error text on failure.
// Readers may have the file open meanwhile.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes,
                                      unsigned mode);

// The whole file; none when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace shell
