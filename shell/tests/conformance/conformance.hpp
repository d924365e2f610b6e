#pragma once

// The platform layer's contract, written once and run against every backend,
// so that the simulation cannot drift from the real engine. A backend joins by
// providing a Harness and instantiating the suite with it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app.hpp"

namespace shell::conformance {

// Lines written from any thread, read by the test.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
  void clear() {
    std::lock_guard lock(mu);
    lines.clear();
  }
  bool contains(const std::string& line) {
    auto l = get();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
};

class Harness {
 public:
  virtual ~Harness() = default;

  virtual std::shared_ptr<Backend> backend() = 0;
  // Runs `main` (which builds and runs an app on backend()) on a new thread
  // that becomes the UI thread; returns once setup has run.
  virtual void start(std::function<int()> main) = 0;
  virtual std::optional<int> wait_exit() = 0;
  // Waits until `done` holds, letting the app work; false on time-out.
  virtual bool wait_until(const std::function<bool()>& done) = 0;

  // An address on the test origin that serves a small page.
  virtual std::string page_url(const std::string& path) = 0;
  // The page in window `label` navigates itself / asks for a pop-up.
  virtual void page_navigate(const std::string& label, const std::string& url) = 0;
  virtual void page_open_popup(const std::string& label, const std::string& url) = 0;
  // A domain that cookies of the test origin can carry.
  virtual std::string cookie_domain() = 0;
  // The page in window `label` sets a cookie for its own origin.
  virtual void page_set_cookie(const std::string& label, const std::string& name,
                               const std::string& value) = 0;
  // An address that serves `body` as a download named `name`, and the page
  // in window `label` going there.
  virtual std::string download_url(const std::string& name, const std::string& body) = 0;
  virtual void page_download(const std::string& label, const std::string& url) = 0;
  // Whether downloads really write files (the simulation only reports them).
  virtual bool writes_files() = 0;
  // Why this backend has no web view yet; empty when it has one. The cases
  // that need a page are skipped with this reason.
  virtual std::string web_view_missing() { return {}; }
};

struct HarnessFactory {
  std::string name;
  std::function<std::unique_ptr<Harness>()> make;
  friend void PrintTo(const HarnessFactory& f, std::ostream* out) { *out << f.name; }
};

class BackendContract : public ::testing::TestWithParam<HarnessFactory> {
 protected:
  void SetUp() override { harness = GetParam().make(); }
  void TearDown() override { harness.reset(); }
  std::unique_ptr<Harness> harness;
};

#define SKIP_WITHOUT_WEB_VIEW()                                                    \
  do {                                                                             \
    if (auto why = harness->web_view_missing(); !why.empty()) GTEST_SKIP() << why; \
  } while (false)

}  // namespace shell::conformance
