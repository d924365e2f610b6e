#include "shell/update/package_helper.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "shell/update/installer.hpp"
#include "shell/update/minisign.hpp"

namespace shell::update {

namespace fs = std::filesystem;

std::vector<std::string> helper_args(const PackageRequest& request) {
  std::vector<std::string> args{"--version",  request.version, "--file",
                                request.file, "--signature",   request.signature};
  if (request.quiet) args.push_back("--quiet");
  args.push_back(request.package_file.string());
  return args;
}

Result<PackageRequest> parse_helper_args(const std::vector<std::string>& args) {
  PackageRequest request;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    std::string* value = args[i] == "--version"     ? &request.version
                         : args[i] == "--file"      ? &request.file
                         : args[i] == "--signature" ? &request.signature
                                                    : nullptr;
    if (args[i] == "--quiet") {
      request.quiet = true;
    } else if (!value || i + 1 == args.size()) {
      return error("unknown or incomplete option " + args[i]);
    } else {
      *value = args[++i];
    }
  }
  if (i + 1 != args.size() || request.version.empty() || request.file.empty() || request.signature.empty()) {
    return error(
        "usage: install-update --version VERSION --file NAME --signature BASE64 [--quiet] PACKAGE_FILE");
  }
  request.package_file = args[i];
  return request;
}

fs::path helper_path(const std::string& package) {
  return fs::path("/usr/libexec") / package / "install-update";
}

#ifdef _WIN32

Result<int> install_verified_package(const PackageRequest&, const HelperConfig&) {
  return error("Debian packages are installed on Linux only");
}

#else

namespace {

Error errno_text(const std::string& what) {
  return error(what + ": " + std::strerror(errno));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The parent must be ours and closed to everyone else, or whoever can write
// it could swap our folder for theirs.
Result<void> check_staging_parent(const fs::path& parent) {
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
    return errno_text("cannot create " + parent.string());
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) return errno_text(parent.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return error(parent.string() + " is not a folder that only this user can write");
  }
  return success();
}

// The user's file, read once through one descriptor: no symbolic link, no
// special file, no more than `limit` bytes.
Result<std::string> read_user_file(const fs::path& path, std::uint64_t limit) {
  Fd in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return errno_text("cannot open the update " + path.string());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return error("the update is not a plain file");
  std::string bytes;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(in.fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_text("cannot read the update");
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return error("the update is larger than allowed");
  }
  return bytes;
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (out.fd < 0) return errno_text("cannot write " + path.string());
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(out.fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_text("cannot write " + path.string());
    at += static_cast<std::size_t>(n);
  }
  if (::fsync(out.fd) != 0) return errno_text("cannot write " + path.string());
  return success();
}

Result<int> run_and_wait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int e = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); e != 0) {
    return error("cannot start " + args[0] + ": " + std::strerror(e));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return error(args[0] + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

}  // namespace

Result<int> install_verified_package(const PackageRequest& request, const HelperConfig& config) {
  // What the signature names needs no byte of the package.
  auto check = SignatureCheck::start(config.pubkey, request.signature);
  if (!check) return check.error_value();
  if (auto r =
          check_release_binding(check->trusted_comment(), {config.package, request.version, request.file});
      !r) {
    return r.error_value();
  }
  if (auto r = check_staging_parent(config.staging_parent); !r) return r.error_value();
  std::string folder = (config.staging_parent / "update.XXXXXX").string();
  if (!::mkdtemp(folder.data()))
    return errno_text("cannot create a folder in " + config.staging_parent.string());
  struct RemoveFolder {
    fs::path path;
    ~RemoveFolder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{folder};
  // Readable by apt's download user, writable by us alone.
  if (::chmod(folder.c_str(), 0755) != 0) return errno_text("cannot open " + folder + " to apt");

  auto bytes = read_user_file(request.package_file, config.max_bytes);
  if (!bytes) return bytes.error_value();
  check->update(*bytes);
  if (auto r = check->finish(*bytes); !r) return r.error_value();
  const fs::path copy = fs::path(folder) / "update.deb";
  if (auto r = write_new_file(copy, *bytes); !r) return r.error_value();

  auto fields = read_package_fields(copy);
  if (!fields) return fields.error_value();
  if (auto r = check_package_fields(*fields, config.package, request.version); !r) return r.error_value();

  // An install that would remove another package is refused by apt itself.
  std::vector<std::string> apt{config.apt_get.string(), "install", "-y", "--no-remove"};
  if (request.quiet) apt.push_back("-q");
  apt.push_back(copy.string());
  return run_and_wait(std::move(apt));
}

#endif

}  // namespace shell::update
