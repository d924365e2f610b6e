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
#include "single_instance.hpp"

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
  // Each thread kept until the end holds its stack (8 MiB) and guard page:
  // 3000 of them would be 24 GiB. What may grow is malloc's arenas, which
  // reserve 64 MiB each when threads meet in the allocator, up to eight a
  // core; a few of those are not a leak.
  EXPECT_LE(after.count, before.count + 16) << "mappings";
  EXPECT_LE(after.virtual_kib, before.virtual_kib + 512 * 1024) << "virtual size (KiB)";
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
  // The user's click on the latest notification.
  void click() { peer_.signal(SIGUSR1); }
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

// The file's notification names the menu entry, and its click shows the
// file: in the file manager that the bus offers, else by opening its folder.
void click_shows_the_file(bool file_manager) {
  {
    GtkHarness h;
    const gtk_fs::path home = std::getenv("HOME");
    const gtk_fs::path file = home / "Downloads" / "a report.pdf";
    const gtk_fs::path shown = home / "shown";
    gtk_fs::create_directories(file.parent_path());
    std::ofstream(file) << "report";
    // The folder's default handler records what it is given.
    gtk_fs::create_directories(home / "data" / "applications");
    gtk_fs::create_directories(home / "config");
    std::ofstream(home / "data" / "applications" / "vt-folders.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folders\nMimeType=inode/directory;\n"
        << "Exec=sh -c 'echo \"$1\" >> " << shown.string() << "' sh %u\n";
    std::ofstream(home / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=vt-folders.desktop\n";
    NotificationServer server("body,actions");
    std::optional<Peer> manager;
    if (file_manager)
      manager.emplace(std::vector<std::string>{"/usr/bin/python3", VT_FILE_MANAGER, shown.string()},
                      "file manager: ready");
    auto app = std::make_shared<App>();
    start_plain(h, app, {NotificationPlugin{}, OpenerPlugin{}});
    ASSERT_TRUE(app->notify_file("Process test download complete", "a report.pdf saved to Downloads", file));
    ASSERT_TRUE(h.wait_until([&] { return !server.lines().empty(); }));
    auto told = json::parse(server.lines().front());
    ASSERT_TRUE(told);
    EXPECT_EQ(told->value["entry"].get<std::string>(), "test.shell.process");
    EXPECT_EQ(told->value["actions"].dump(), "[\"default\"]");

    server.click();
    auto seen = [&] {
      std::ifstream in(shown);
      std::string line;
      std::getline(in, line);
      return line.starts_with("file:///") && !file_manager ? line.substr(7) : line;
    };
    // The folder's handler may be given its path for its address.
    const std::string expected =
        file_manager ? "file://" + home.string() + "/Downloads/a%20report.pdf" : home.string() + "/Downloads";
    EXPECT_TRUE(h.wait_until([&] { return seen() == expected; })) << seen();
    app->exit(0);
    EXPECT_EQ(h.wait_exit(), 0);
  }
}

TEST(DesktopNotifications, AFilesNotificationClickedShowsItInTheFileManager) {
  click_shows_the_file(true);
}

TEST(DesktopNotifications, AFilesNotificationClickedOpensItsFolderWithoutAFileManager) {
  click_shows_the_file(false);
}

constexpr const char* kIdentifier = "test.shell.process";

// The runtime folder the desktop names, with these permission bits.
gtk_fs::path runtime_folder(mode_t mode) {
  const gtk_fs::path dir = gtk_fs::path(std::getenv("HOME")) / "run";
  gtk_fs::create_directories(dir);
  ::chmod(dir.c_str(), mode);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  return dir;
}

gtk_fs::path data_socket() {
  return gtk_fs::path(std::getenv("XDG_DATA_HOME")) / kIdentifier / "instance.sock";
}

TEST(DesktopSingleInstance, ThePrivateRuntimeFolderHoldsTheSocket) {
  GtkHarness h;
  const auto run = runtime_folder(0700);
  auto app = std::make_shared<App>();
  start_plain(h, app, {SingleInstancePlugin{}});
  EXPECT_TRUE(gtk_fs::exists(run / (std::string(kIdentifier) + ".sock")));
  EXPECT_FALSE(gtk_fs::exists(data_socket()));
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

// Others could plant a lock or a socket there, or see ours.
TEST(DesktopSingleInstance, ARuntimeFolderOpenToOthersIsPassedOver) {
  GtkHarness h;
  const auto run = runtime_folder(0755);
  auto app = std::make_shared<App>();
  start_plain(h, app, {SingleInstancePlugin{}});
  EXPECT_FALSE(gtk_fs::exists(run / (std::string(kIdentifier) + ".sock")));
  EXPECT_TRUE(gtk_fs::exists(data_socket()));
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

// A start from ssh, su or cron may have no runtime folder, and shares the
// data folder all the same.
TEST(DesktopSingleInstance, AStartWithoutTheRuntimeFolderHandsOverToTheRunningOne) {
  GtkHarness h;
  runtime_folder(0700);
  std::promise<std::vector<std::string>> handed;
  auto app = std::make_shared<App>();
  start_plain(h, app, {SingleInstancePlugin{[&handed](App&, std::vector<std::string> args, std::string) {
                handed.set_value(std::move(args));
              }}});
  unsetenv("XDG_RUNTIME_DIR");
  gtk::SingleInstance second;
  auto first = second.claim(AppContext{"Process test", "1.0.0", kIdentifier}, {"again"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(*first);
  auto args = handed.get_future();
  ASSERT_EQ(args.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(args.get(), std::vector<std::string>{"again"});
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(DesktopSingleInstance, ALockThatIsALinkIsNotFollowed) {
  ::testing::internal::CaptureStderr();
  GtkHarness h;
  runtime_folder(0700);
  const auto victim = gtk_fs::path(std::getenv("HOME")) / "victim";
  const auto data = gtk_fs::path(std::getenv("XDG_DATA_HOME")) / kIdentifier;
  gtk_fs::create_directories(data);
  gtk_fs::create_symlink(victim, data / "instance.lock");
  auto app = std::make_shared<App>();
  start_plain(h, app, {SingleInstancePlugin{}});
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_FALSE(gtk_fs::exists(victim));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[shell] single instance: open "), std::string::npos) << err;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : gtk_fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Each reader of a later start is a thread: clients that send a byte now and
// then must not pile them up.
TEST(DesktopSingleInstance, ClientsThatTrickleBytesHoldAFewReadersAtMost) {
  GtkHarness h;
  const auto run = runtime_folder(0700);
  auto app = std::make_shared<App>();
  start_plain(h, app, {SingleInstancePlugin{}});
  const std::size_t before = thread_count();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (run / (std::string(kIdentifier) + ".sock")).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::vector<int> clients;
  for (int i = 0; i < 30; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, "v", 1), 1);
    clients.push_back(fd);
  }
  // Those beyond the readers are turned away at once.
  std::size_t most = 0;
  EXPECT_TRUE(h.wait_until([&] {
    most = std::max(most, thread_count());
    std::size_t closed = 0;
    for (int fd : clients) closed += closed_by_peer(fd) ? 1 : 0;
    return closed >= clients.size() - 4;
  }));
  EXPECT_LE(most, before + 4 + 2) << "threads (a little room for the toolkit's own)";
  for (int fd : clients) ::close(fd);
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

}  // namespace
}  // namespace shell::conformance
