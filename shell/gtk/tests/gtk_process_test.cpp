// What the program does to its own process on the real desktop: the threads
// it keeps, how long it takes to end, the folders it chooses.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "gtk_harness.hpp"

namespace shell::conformance {
namespace {

// An app without a window, handed out once its setup has run.
void start_plain(GtkHarness& h, const std::shared_ptr<App>& app, std::vector<Plugin> plugins = {}) {
  h.start([&h, app, plugins = std::move(plugins)]() mutable {
    Builder builder(h.backend());
    for (auto& p : plugins) builder.plugin(std::move(p));
    builder.setup([app](App& a) -> Result<void> {
      *app = a;
      return success();
    });
    auto built = builder.build(AppContext{"Process test", "1.0.0", "test.shell.process"});
    if (!built) return 101;
    return built->run([](App&, RunEvent&) {});
  });
}

struct Mappings {
  std::size_t count = 0;
  std::size_t virtual_kib = 0;
};

Mappings mappings() {
  Mappings m;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) ++m.count;
  std::ifstream status("/proc/self/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) m.virtual_kib = std::stoul(line.substr(7));
  }
  return m;
}

TEST(DesktopThreads, ThousandsOfShortWorkersLeaveTheProcessAsItWas) {
  GtkHarness h;
  auto app = std::make_shared<App>();
  start_plain(h, app);
  auto run_workers = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::promise<void> ran;
      auto finished = ran.get_future();
      ASSERT_TRUE(app->spawn("short", [&ran] { ran.set_value(); }));
      finished.wait();
    }
  };
  run_workers(50);
  const Mappings before = mappings();
  run_workers(3000);
  const Mappings after = mappings();
  // Each thread kept until the end holds its stack and guard page.
  EXPECT_LE(after.count, before.count + 16) << "mappings";
  EXPECT_LE(after.virtual_kib, before.virtual_kib + 64 * 1024) << "virtual size (KiB)";
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(DesktopThreads, AWorkerStuckOutsideTheProgramsWaitsDoesNotHoldTheEnd) {
  GtkHarness h;
  auto app = std::make_shared<App>();
  start_plain(h, app);
  // A worker in a call that no cancel reaches, as a network read can be.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::promise<void> stuck;
  ASSERT_TRUE(app->spawn("stuck", [released, &stuck] {
    stuck.set_value();
    released.wait();
  }));
  stuck.get_future().wait();
  const auto asked = std::chrono::steady_clock::now();
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
  const auto took = std::chrono::steady_clock::now() - asked;
  release->set_value();
  // The quit has spent up to 5 s on the session save by now; the whole of
  // it stays within 5.5 s.
  EXPECT_LT(took, 500ms);
}

// xdg-user-dirs turns the download folder off by naming the home folder.
TEST(DesktopFolders, ADownloadFolderThatIsTheHomeFolderGivesWayToDownloads) {
  GtkHarness h;
  const gtk_fs::path home = std::getenv("HOME");
  const gtk_fs::path config = std::getenv("XDG_CONFIG_HOME");
  gtk_fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
  auto app = std::make_shared<App>();
  start_plain(h, app);
  EXPECT_EQ(app->downloads_dir().value_or(""), home / "Downloads");
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

// The desktop's notification service on the test's bus, announcing
// `caps`; what it is asked to show is read back as JSON lines.
class NotificationServer {
 public:
  explicit NotificationServer(const std::string& caps)
      : log_(gtk_fs::path(std::getenv("HOME")) / "notifications.jsonl"),
        peer_({"/usr/bin/python3", VT_NOTIFICATION_SERVER, log_, caps}, "notifications: ready") {}
  std::vector<std::string> lines() {
    std::ifstream in(log_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  gtk_fs::path log_;
  Peer peer_;
};

// The body the service announcing `caps` is asked to show for a download
// of "R&D <b>x</b>.pdf".
std::string shown_body(const std::string& caps) {
  GtkHarness h;
  NotificationServer server(caps);
  auto app = std::make_shared<App>();
  start_plain(h, app, {NotificationPlugin{}});
  std::string body = "<nothing shown>";
  if (app->notify("Process test download complete", "R&D <b>x</b>.pdf saved to Downloads") &&
      h.wait_until([&] { return !server.lines().empty(); })) {
    if (auto shown = json::parse(server.lines().front())) body = shown->value["body"].get<std::string>();
  }
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
  return body;
}

// A file name is text, not markup, on every notification service.
TEST(DesktopNotifications, BodiesAreEscapedForAServiceThatReadsMarkup) {
  EXPECT_EQ(shown_body("body,body-markup"), "R&amp;D &lt;b&gt;x&lt;/b&gt;.pdf saved to Downloads");
}

TEST(DesktopNotifications, BodiesGoAsWrittenToAServiceThatShowsPlainText) {
  EXPECT_EQ(shown_body("body"), "R&D <b>x</b>.pdf saved to Downloads");
}

}  // namespace
}  // namespace shell::conformance
