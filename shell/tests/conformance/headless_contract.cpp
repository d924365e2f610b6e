// The backend contract on the headless backend.

#include "conformance.hpp"
#include "shell/headless/desktop.hpp"

namespace shell::conformance {
namespace {

using namespace std::chrono_literals;

// Drives the shared backend contract on a simulated desktop. The page actions go straight to the
// simulated web view of the window with the given label, so that window must exist before they are
// called.
class HeadlessHarness final : public Harness {
 public:
  std::shared_ptr<Backend> backend() override { return desktop_.backend(); }
  void start(std::function<int()> main) override { desktop_.start(std::move(main)); }

  std::optional<int> wait_exit() override {
    // At most 100 turns of 100 ms, 10 s of desktop time. Running out is no failure here; the
    // desktop's own wait_exit gives the result either way.
    for (int i = 0; i < 100 && desktop_.running(); ++i) {
      desktop_.settle();
      // Settling may be what ends the app, so look again before running on.
      if (!desktop_.running()) break;
      desktop_.run_for(100ms);
    }
    return desktop_.wait_exit();
  }

  bool wait_until(const std::function<bool()>& done) override {
    for (int i = 0; i < 1000; ++i) {
      if (desktop_.running()) desktop_.settle();
      // Asked before the check for an ended app, so a condition that the app's end brings about
      // still counts.
      if (done()) return true;
      if (!desktop_.running()) return done();
      desktop_.run_for(100ms);
    }
    return done();
  }

  std::string page_url(const std::string& path) override { return "https://contract.test" + path; }
  void page_navigate(const std::string& label, const std::string& url) override {
    desktop_.window(label)->sim_webview()->navigate_as_page(url);
  }
  void page_open_popup(const std::string& label, const std::string& url) override {
    desktop_.window(label)->sim_webview()->open_popup(url, /*user_gesture=*/false);
  }
  std::string cookie_domain() override { return ".contract.test"; }
  void page_set_cookie(const std::string& label, const std::string& name, const std::string& value) override {
    Cookie c{name, value, cookie_domain(), std::string("/"), {}, {}, {}, {}};
    desktop_.window(label)->sim_webview()->put_cookie(c);
  }
  std::string download_url(const std::string& name, const std::string&) override {
    return "https://contract.test/files/" + name;
  }
  void page_download(const std::string& label, const std::string& url) override {
    auto view = desktop_.window(label)->sim_webview();
    // Takes what follows the last slash: ".../files/a.txt" gives "a.txt".
    auto name = url.substr(url.rfind('/') + 1);
    auto destination = view->start_download(url, std::filesystem::path("/home/user/Downloads") / name);
    // Without a destination the download is still finished, with false as its last argument.
    view->finish_download(url, destination, destination.has_value());
  }
  bool writes_files() override { return false; }

 private:
  headless::Desktop desktop_;
};

INSTANTIATE_TEST_SUITE_P(Headless, BackendContract,
                         ::testing::Values(HarnessFactory{
                             "Headless", [] { return std::make_unique<HeadlessHarness>(); }}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace shell::conformance
