#pragma once

// A GTK app in a test: a private home, a local page server, and the app on a
// thread of its own that becomes the UI thread.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "local_server.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/json.hpp"
#include "threaded_harness.hpp"

namespace shell::conformance {

namespace gtk_fs = std::filesystem;
using namespace std::chrono_literals;
using shell::update::testing::LocalServer;
using shell::update::testing::ok;

inline constexpr auto kLimit = 60s;

inline std::string page(const std::string& title) {
  return "<!DOCTYPE html><html><head><title>" + title + "</title></head><body><p>" + title +
         "</p></body></html>";
}

// A private home for the engine's data, so that no test sees another's.
inline gtk_fs::path make_home() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = gtk_fs::temp_directory_path() / ("vt-gtk-" + std::to_string(rd()));
    std::error_code ec;
    if (gtk_fs::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// A desktop peer of the tests (a tray watcher, a notification service) as a
// child process, from the line `ready` it prints (none: from its start) until
// it is stopped.
class Peer {
 public:
  Peer(std::vector<std::string> argv, const std::string& ready) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    if (ready.empty()) {
      close(out[0]);
      return;
    }
    std::string said;
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (said.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1)
      said += c;
    close(out[0]);
    if (said != ready + "\n") throw std::runtime_error(argv[0] + " did not start: " + said);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { stop(); }

  void signal(int number) {
    if (pid_ > 0) kill(pid_, number);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class GtkHarness : public ThreadedHarness {
 public:
  GtkHarness() : ThreadedHarness(kLimit), home_(make_home()), server_(std::nullopt) {
    // Each test is a process of its own, so the environment is ours to set
    // before the toolkit reads it.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    for (const char* path : {"/first", "/second", "/third", "/blocked", "/popup"}) {
      server_.serve(path, ok(page(path)));
    }
  }

  ~GtkHarness() override {
    stop();
    std::error_code ec;
    gtk_fs::remove_all(home_, ec);
  }

  std::shared_ptr<Backend> backend() override {
    if (!backend_) {
      gtk::Options options;
      options.args = {"/usr/bin/contract"};
      options.on_setup_done = [this](App& app) { setup_done(app); };
      backend_ = gtk::make_backend(std::move(options));
    }
    return backend_;
  }

  std::string page_url(const std::string& path) override { return server_.url(path); }

  void page_navigate(const std::string& label, const std::string& url) override {
    run_in_page(label, "location.href = " + json::Json(url).dump() + ";");
  }
  void page_open_popup(const std::string& label, const std::string& url) override {
    run_in_page(label, "window.open(" + json::Json(url).dump() + ");");
  }
  std::string cookie_domain() override { return "127.0.0.1"; }
  void page_set_cookie(const std::string& label, const std::string& name, const std::string& value) override {
    run_in_page(label, "document.cookie = " + json::Json(name + "=" + value + "; path=/").dump() + ";");
  }
  std::string download_url(const std::string& name, const std::string& body) override {
    auto reply = ok(body);
    reply.headers.push_back({"Content-Type", "application/octet-stream"});
    reply.headers.push_back({"Content-Disposition", "attachment; filename=\"" + name + "\""});
    server_.serve("/files/" + name, reply);
    return server_.url("/files/" + name);
  }
  void page_download(const std::string& label, const std::string& url) override { page_navigate(label, url); }
  bool writes_files() override { return true; }

 protected:
  void run_in_page(const std::string& label, const std::string& script) {
    auto window = app_.get_window(label);
    if (!window) throw std::runtime_error("no window " + label);
    auto r = window->webview()->eval(script);
    if (!r) throw std::runtime_error("eval: " + r.error());
  }

  gtk_fs::path home_;
  LocalServer server_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace shell::conformance
