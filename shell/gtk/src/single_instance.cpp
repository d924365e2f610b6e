// One running program per user: a lock decides who is first, a Unix socket
// carries the arguments of later starts to it.

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "facilities.hpp"
#include "shell/file.hpp"
#include "single_instance.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMagic = "veltro-instance-1";
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr int kMaxReaders = 4;
constexpr auto kReadLimit = std::chrono::seconds(5);

std::string errno_text(const char* step) {
  return std::string(step) + ": " + std::strerror(errno);
}

bool same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

void set_timeout(int fd, int seconds) {
  struct timeval tv {};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A runtime folder that another user could write to or list could hold a
// planted lock or socket: only the user's own private one is used.
bool private_runtime_folder(const char* path) {
  struct stat st {};
  if (!path || path[0] != '/' || ::stat(path, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

struct InstancePaths {
  std::string lock;
  std::string socket;
};

// The lock lives with the data it guards, so that every start that would
// share the data folder meets it, whatever its environment (a start from
// ssh, su or cron may have no runtime folder). The socket goes into the
// user's private runtime folder where there is one, else next to the lock;
// the lock file names it.
Result<InstancePaths> instance_paths(const AppContext& context) {
  auto data = user_data_dir();
  if (!data) return data.error_value();
  fs::path folder = *data / context.identifier;
  best_effort(shell::create_private_folders(folder));
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path socket = private_runtime_folder(runtime) ? fs::path(runtime) / (context.identifier + ".sock")
                                                    : folder / "instance.sock";
  return InstancePaths{(folder / "instance.lock").string(), socket.string()};
}

// The socket the lock's holder listens on, as it wrote it into the lock
// file; empty while it has not yet.
std::string holders_socket(int lock_fd) {
  char buf[sizeof(sockaddr_un{}.sun_path)];
  ssize_t n = ::pread(lock_fd, buf, sizeof buf, 0);
  if (n <= 0 || buf[0] != '/') return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error{"socket path too long: " + path};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Readers of later starts running now, in all.
std::atomic<int> g_readers{0};

void read_second_start(int client,
                       const std::function<void(std::vector<std::string>, std::string)>& deliver) {
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  std::string message;
  char buf[4096];
  while (message.size() <= kMaxMessage && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < message.size()) {
    auto end = message.find('\0', at);
    if (end == std::string::npos) break;
    parts.push_back(message.substr(at, end - at));
    at = end + 1;
  }
  bool valid = parts.size() >= 2 && parts[0] == kMagic;
  if (!valid) return;
  best_effort(write_all(client, "1"));
  std::string cwd = parts[1];
  std::vector<std::string> args(parts.begin() + 2, parts.end());
  if (deliver) deliver(std::move(args), std::move(cwd));
}

}  // namespace

SingleInstance::~SingleInstance() {
  if (watch_) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<bool> SingleInstance::claim(const AppContext& context, const std::vector<std::string>& args) {
  auto paths = instance_paths(context);
  if (!paths) return paths.error_value();
  socket_path_ = paths->socket;
  auto addr = socket_address(socket_path_);
  if (!addr) return addr.error_value();
  const std::string& lock_path = paths->lock;

  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) return Error{errno_text(("open " + lock_path).c_str())};
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    // First: a socket left by a crashed run is stale, since its owner
    // would still hold the lock.
    ::unlink(socket_path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return Error{errno_text("socket")};
    // The socket is the user's alone from the moment it exists. Nothing
    // else runs yet, so the process-wide mask can be narrowed here.
    mode_t old = ::umask(0077);
    int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
    ::umask(old);
    if (bound != 0 || ::listen(listen_fd_, 8) != 0) {
      auto text = errno_text("listen");
      ::close(listen_fd_);
      listen_fd_ = -1;
      return Error{text};
    }
    ::chmod(socket_path_.c_str(), 0600);
    if (::ftruncate(lock_fd_, 0) != 0 || ::pwrite(lock_fd_, socket_path_.data(), socket_path_.size(), 0) !=
                                             static_cast<ssize_t>(socket_path_.size())) {
      return Error{errno_text(("write " + lock_path).c_str())};
    }
    return true;
  }
  if (errno != EWOULDBLOCK) return Error{errno_text("lock")};

  // Second: the first may still be starting, so keep trying for a while.
  char cwd_buf[4096];
  std::string message = kMagic;
  message += '\0';
  message += ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
  message += '\0';
  for (const auto& a : args) {
    message += a;
    message += '\0';
  }
  if (message.size() > kMaxMessage) message.resize(kMaxMessage);
  std::string last_error = "no answer";
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto theirs = socket_address(holders_socket(lock_fd_));
    if (!theirs || theirs->sun_path[0] != '/') {
      last_error = "it has not said where it listens";
      continue;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = errno_text("socket");
      break;
    }
    set_timeout(fd, 5);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*theirs), sizeof(sockaddr_un)) == 0) {
      if (!same_user(fd)) {
        ::close(fd);
        last_error = "the running program's socket belongs to another user";
        break;
      }
      bool sent = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
      char ack = 0;
      bool acked = sent && ::read(fd, &ack, 1) == 1;
      ::close(fd);
      if (acked) {
        ::close(lock_fd_);
        lock_fd_ = -1;
        return false;
      }
      last_error = "the running program did not answer";
    } else {
      last_error = errno_text("connect");
      ::close(fd);
    }
  }
  ::close(lock_fd_);
  lock_fd_ = -1;
  return Error{"another instance holds the lock but cannot be reached (" + last_error + ")"};
}

void SingleInstance::listen(std::function<void(std::vector<std::string>, std::string)> on_second) {
  if (listen_fd_ < 0) return;
  on_second_ = std::move(on_second);
  watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, &SingleInstance::on_connection, this);
}

// Accepts on the UI thread; the message is read on a thread of its own, so
// that a client that never writes cannot stall the window. A few readers at
// a time, each for a few seconds at most: clients that trickle bytes cannot
// pile up threads. A later start that finds them all busy tries again.
gboolean SingleInstance::on_connection(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  if (!same_user(client) || g_readers.load() >= kMaxReaders) {
    ::close(client);
    return G_SOURCE_CONTINUE;
  }
  set_timeout(client, 1);
  auto deliver = self->on_second_;
  g_readers.fetch_add(1);
  try {
    std::thread([client, deliver] {
      read_second_start(client, deliver);
      ::close(client);
      g_readers.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread this start goes unheard; the program runs on.
    g_readers.fetch_sub(1);
    ::close(client);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace shell::gtk
