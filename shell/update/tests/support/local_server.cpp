/*
 * Plays back scripted replies over loopback HTTP or HTTPS from one background thread, so that a
 * test can decide what a client receives and then read what it asked for. The constructor listens
 * on a port the system picks and starts the loop, which handles one accepted connection to its end
 * before taking the next. A mutex guards the reply table and the request log, which the test's
 * thread and the server thread share. The destructor writes a byte into a pipe that the loop polls
 * beside the listening socket, and joins the thread before it closes the descriptors.
 */
#include "local_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <stdexcept>

namespace shell::update::testing {

Reply ok(std::string body) {
  Reply r;
  // The body is shared by pointer, so copying a reply out of the table for each request does not
  // copy its bytes.
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

Reply status(int code, std::string reason, std::string body) {
  Reply r = ok(std::move(body));
  r.status = code;
  r.reason = std::move(reason);
  return r;
}

Reply redirect(const std::string& location) {
  Reply r = status(302, "Found");
  r.headers.emplace_back("Location", location);
  return r;
}

// Owns the accepted socket and its TLS session, so that each early return in handle() closes both.
struct LocalServer::Connection {
  int fd;
  SSL* ssl;

  ~Connection() {
    if (ssl) {
      // Sends the TLS close notice, which lets a client tell the end of a body without a length
      // from a cut connection.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(fd);
  }
  long read_some(char* buf, int size) { return ssl ? SSL_read(ssl, buf, size) : recv(fd, buf, size, 0); }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // At most 1 MiB per call keeps the size within the int that SSL_write takes. A short write
      // only moves the view forward, and the loop sends the rest.
      const int n = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      const long written = ssl ? SSL_write(ssl, data.data(), n) : send(fd, data.data(), n, MSG_NOSIGNAL);
      if (written <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
};

LocalServer::LocalServer(std::optional<Tls> tls) {
  // A client that hangs up mid-reply must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      throw std::runtime_error("local server: cannot load " + tls->cert.string());
    }
    ctx_ = ctx;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("local server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the sockets, the pipe and the TLS context without a lock.
  // Clients that connect before the first accept wait in the listen queue.
  thread_ = std::thread([this] { loop(); });
}

LocalServer::~LocalServer() {
  // The byte is never read, so the pipe stays readable and both the poll in loop() and the pause
  // in handle() notice it.
  if (write(stop_pipe_[1], "x", 1) != 1) std::terminate();
  thread_.join();
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  close(listen_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string LocalServer::url(std::string_view target) const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void LocalServer::serve(const std::string& target, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[target] = std::move(reply);
}

std::vector<SeenRequest> LocalServer::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void LocalServer::loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) handle(fd);
    }
  }
}

void LocalServer::handle(int fd) {
  // Only a guard against a stuck client; normal exchanges never come near it.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  Connection c{fd, nullptr};
  if (ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) <= 0) {
      ERR_clear_error();
      return;
    }
  }
  std::string head;
  char buf[4096];
  // Stops at the blank line that ends the headers, or at the 64 KiB cap. A request body is not
  // interpreted.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const long n = c.read_some(buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  SeenRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  request.method = request_line.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
  // position 4: "/a".
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t pos = line_end + 2; pos < head.size();) {
    const std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string line = head.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = end + 2;
  }

  Reply reply = status(404, "Not Found", "not found");
  {
    std::lock_guard lock(mu_);
    // Logged before the reply goes out, so a test that has its response also finds the request in
    // seen().
    seen_.push_back(request);
    if (auto it = replies_.find(request.target); it != replies_.end()) reply = it->second;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.send_length && !reply.endless)
    out += "Content-Length: " + std::to_string(reply.body->size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!c.write_all(out)) return;
  // False once the server is stopping.
  auto pause = [&] {
    if (reply.pause.count() <= 0) return true;
    pollfd stop{stop_pipe_[0], POLLIN, 0};
    // Poll doubles as the sleep: 0 means the time ran out without a stop byte.
    return poll(&stop, 1, static_cast<int>(reply.pause.count())) == 0;
  };
  do {
    std::string_view body = *reply.body;
    while (!body.empty()) {
      // With a piece of 16, a body of 40 bytes goes out as 16, 16 and 8.
      const std::size_t n = reply.piece == 0 ? body.size() : std::min(reply.piece, body.size());
      if (!c.write_all(body.substr(0, n)) || !pause()) return;
      body.remove_prefix(n);
    }
  } while (reply.endless && !reply.body->empty());
}

}  // namespace shell::update::testing
