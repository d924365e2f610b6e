#pragma once

// Replacing a file whole: the new bytes go to a temporary file in the same
// folder, reach the disk, and a rename puts them in place. A crash or a full
// disk half-way leaves the old file as it was, never a torn one. Permission
// bits apply on POSIX systems; on Windows the folder's access rules hold.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
std::optional<ReplaceFileError> replace_file(const std::filesystem::path& target,
                                             const std::filesystem::path& temporary, std::string_view bytes,
                                             const ReplaceFileOptions& options = {});

// Writes `bytes` into `path` in place (created or truncated, never through a
// link, with permission bits `mode`); the system's error text on failure.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes,
                                      unsigned mode);

// The whole file; none when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace shell
