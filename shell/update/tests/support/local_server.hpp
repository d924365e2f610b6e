#pragma once

// A small HTTP(S) server on 127.0.0.1 for tests and the benchmark: fixed
// replies by request target, one connection at a time, "Connection: close".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace shell::update::testing {

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  bool send_length = true;  // false: the body ends when the connection closes
  // A trickle: the body goes out `piece` bytes at a time with `pause` after
  // each (piece 0: all at once).
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
  // The body again and again, without a length, until the client hangs up.
  bool endless = false;
};

Reply ok(std::string body);
Reply status(int code, std::string reason, std::string body = {});
Reply redirect(const std::string& location);

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

class LocalServer {
 public:
  struct Tls {
    std::filesystem::path cert;  // PEM chain
    std::filesystem::path key;
  };

  // TLS with this certificate; none: plain HTTP. Throws when it cannot listen.
  explicit LocalServer(std::optional<Tls> tls);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port><target>" (http:// without TLS).
  std::string url(std::string_view target) const;

  // Unknown targets get 404 Not Found.
  void serve(const std::string& target, Reply reply);
  std::vector<SeenRequest> seen();

 private:
  struct Connection;
  void loop();
  void handle(int fd);

  void* ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

}  // namespace shell::update::testing
