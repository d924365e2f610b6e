// The Windows shell's facilities: the Run key, known folders, message boxes,
// the opener, installer starts, and one instance per user across processes.

#include "desktop_fixture.hpp"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace shell::win32::testing {
namespace {

namespace fs = std::filesystem;

// The folder of the running test program. The probe is started from it and the logs are read from
// it, so no test depends on the current directory.
fs::path here() {
  return program_file().value().parent_path();
}

// Reads the whole file afresh on each call. A file that does not exist yet gives an empty string,
// which the waiting loops take as "nothing written so far". Binary mode keeps line ends exactly as
// the probe wrote them.
std::string read_log(const std::string& name) {
  std::ifstream in(here() / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// For a value that fits the buffer, the returned count leaves out the terminating null, so it is
// the string's length. A variable that is not set gives 0 and so an empty string.
std::wstring env(const wchar_t* name) {
  wchar_t buffer[MAX_PATH * 2] = {};
  DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH * 2);
  return std::wstring(buffer, n);
}

// Reads the registry directly instead of asking the app, so the tests see what Windows would see.
// The size goes in as bytes, not characters. A missing value, one of another type than REG_SZ and
// one too long for the buffer all come back as nullopt.
std::optional<std::wstring> run_value(const std::string& name) {
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   widen(name).c_str(), RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(data);
}

TEST(Facilities, TheWebView2RuntimeIsRegisteredByAVersionOtherThanNoneOrZeros) {
  const wchar_t* client = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::wstring machine = std::wstring(L"SOFTWARE\\WOW6432Node\\") + client;
  const std::wstring user = std::wstring(L"Software\\") + client;
  HKEY found = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, machine.c_str(), 0, KEY_READ, &found) == ERROR_SUCCESS) {
    RegCloseKey(found);
    GTEST_SKIP() << "this system has the runtime installed for every user";
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, user.c_str());
  EXPECT_FALSE(webview2_runtime_registered());
  for (const auto& [pv, registered] :
       {std::pair<std::wstring, bool>{L"", false}, {L"0.0.0.0", false}, {L"120.0.2210.91", true}}) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, user.c_str(), L"pv", REG_SZ, pv.c_str(),
                              static_cast<DWORD>((pv.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_EQ(webview2_runtime_registered(), registered) << narrow(pv);
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, user.c_str());
}

TEST(Facilities, StartWithWindowsIsARunValueWithTheQuotedProgramPath) {
  // This writes to the real Run key of the current user. The process id keeps the value apart from
  // other entries and from test runs going on at the same time.
  const std::string name = "Veltro Tessera Test " + std::to_string(GetCurrentProcessId());
  RunningApp r([](App&) { return success(); }, {AutostartPlugin{.args = {}, .app_name = name}});
  const App& app = r.app();
  // The fallback is the opposite of the expected answer, so a failed query fails the test too
  // instead of passing as "off".
  EXPECT_EQ(app.autostart_is_enabled().value_or(true), false);
  ASSERT_TRUE(app.autostart_enable().ok());
  // The plugin got no arguments, so nothing may follow the closing quote. The quotes keep a
  // program path with spaces in one piece.
  EXPECT_EQ(run_value(name), L"\"" + program_file()->wstring() + L"\"");
  EXPECT_EQ(app.autostart_is_enabled().value_or(false), true);
  ASSERT_TRUE(app.autostart_disable().ok());
  EXPECT_EQ(run_value(name), std::nullopt);
  EXPECT_EQ(app.autostart_is_enabled().value_or(true), false);
  EXPECT_TRUE(app.autostart_disable().ok()) << "switching off twice is no error";
  EXPECT_EQ(r.quit(), 0);
}

TEST(Facilities, TheDataFolderIsRoamingAppDataWithTheIdentifierAndDownloadsIsTheKnownFolder) {
  AppContext context = RunningApp::default_context();
  context.identifier = "com.veltro.veltro-tessera";
  RunningApp r([](App&) { return success(); }, {}, context);
  EXPECT_EQ(r.app().app_data_dir().value(), fs::path(env(L"APPDATA")) / L"com.veltro.veltro-tessera");
  wchar_t* downloads = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &downloads), S_OK);
  EXPECT_EQ(r.app().downloads_dir().value(), fs::path(downloads));
  // SHGetKnownFolderPath allocates the string and leaves it to the caller, who must release it
  // with CoTaskMemFree.
  CoTaskMemFree(downloads);
  EXPECT_EQ(r.app().downloads_dir()->filename(), L"Downloads");
  EXPECT_EQ(r.app().home_dir().value(), fs::path(env(L"USERPROFILE")));
  EXPECT_EQ(r.quit(), 0);
}

// The Downloads folder's fallback: not the profile's known folder, which
// fails when the Downloads one does, but USERPROFILE.
TEST(Facilities, TheHomeFolderIsUserprofile) {
  RunningApp r([](App&) { return success(); });
  const std::wstring saved = env(L"USERPROFILE");
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", L"C:\\elsewhere\\profile"));
  EXPECT_EQ(r.app().home_dir().value_or(""), fs::path(L"C:\\elsewhere\\profile"));
  SetEnvironmentVariableW(L"USERPROFILE", nullptr);
  EXPECT_EQ(r.app().home_dir().error(), "USERPROFILE is not set");
  SetEnvironmentVariableW(L"USERPROFILE", saved.c_str());
  EXPECT_EQ(r.quit(), 0);
}

TEST(Facilities, AMessageBoxHasTheInformationIconOneOkButtonAndNoOwner) {
  RunningApp r([](App&) { return success(); });
  // The box is found by its title alone, so the process id in it keeps the search from hitting
  // another run's box.
  const std::wstring title = L"Veltro Tessera " + std::to_wstring(GetCurrentProcessId());
  // From the UI thread, which it must not hold up.
  auto shown = r.on_ui(
      [&] { return r.app().message_box(narrow(title), "There are currently no updates available."); });
  // Getting here with the box still unanswered shows that the call does not wait for the user. Had
  // it blocked the UI thread, on_ui would have thrown after its time limit.
  ASSERT_TRUE(shown.ok()) << shown.error();
  HWND box = nullptr;
  ASSERT_TRUE(r.wait_until([&] {
    box = FindWindowW(L"#32770", title.c_str());
    return box && IsWindowVisible(box);
  }));
  wchar_t text[256] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 256);
  EXPECT_EQ(std::wstring(text), L"There are currently no updates available.");
  EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
  EXPECT_NE(GetDlgItem(box, IDOK), nullptr);
  EXPECT_EQ(GetDlgItem(box, IDCANCEL), nullptr);
  EXPECT_EQ(GetDlgItem(box, IDNO), nullptr);
  // The box's icon is the system's information icon.
  HICON information = LoadIconW(nullptr, IDI_INFORMATION);
  // LoadIconW with a null instance returns a shared system handle, so comparing handles is enough
  // and nothing has to be destroyed. Every child is asked, since the test assumes no id for the
  // icon control.
  bool found = false;
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0)) == information) found = true;
  }
  EXPECT_TRUE(found);
  // Does what pressing OK does. The message is posted, not sent, because the box belongs to
  // another thread and the test should not block on its answer.
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(r.wait_until([&] { return !IsWindow(box); }));
  EXPECT_EQ(r.quit(), 0);
}

TEST(Facilities, TheOpenerTakesOnlyWebAndMailAddresses) {
  RunningApp r([](App&) { return success(); }, {OpenerPlugin{}});
  struct Case {
    std::string url;
    std::string error;
  };
  // Two kinds of refusal. The first three have a scheme that is not allowed, and the error names
  // it. The last two are no URLs at all: the drive letter in "C:\Windows\notepad.exe" must not be
  // taken for a scheme called "c".
  const Case cases[] = {
      {"file:///C:/Windows/notepad.exe", "refusing to open a file: address"},
      {"javascript:alert(1)", "refusing to open a javascript: address"},
      {"ms-settings:privacy", "refusing to open a ms-settings: address"},
      {"C:\\Windows\\notepad.exe", "not a URL: C:\\Windows\\notepad.exe"},
      {"notepad.exe", "not a URL: notepad.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.app().open_url(c.url).error(), c.error) << c.url;
  EXPECT_EQ(r.quit(), 0);
}

// Starts the probe with `args` and, when asked, waits for it to end.
std::optional<DWORD> start_probe(const std::vector<std::wstring>& args, bool wait,
                                 const fs::path& cwd = fs::path()) {
  // Each argument is put in quotes but nothing inside it is escaped, so callers must not pass
  // quotes or a trailing backslash. The result looks like "...\shell_win32_probe.exe" "instance"
  // "id" "log".
  std::wstring command = L"\"" + (here() / L"shell_win32_probe.exe").wstring() + L"\"";
  for (const auto& a : args) command += L" \"" + a + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, hence data() of a local string and not a
  // constant. A null folder makes the probe inherit the test's own.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    return std::nullopt;
  }
  UniqueHandle process(pi.hProcess);
  CloseHandle(pi.hThread);
  // Without waiting, 0 only says that the process was started; it is not an exit code.
  if (!wait) return 0;
  // A probe still running after 30 seconds gives nullopt, the same as one that did not start, and
  // is left running.
  if (WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

// Polls every 20 ms for 1500 rounds, about 30 seconds, and looks one last time after the final
// sleep. For conditions set by other processes, which cannot wake the test.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    Sleep(20);
  }
  return done();
}

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    id = "test.shell.win32.instance." + std::to_string(GetCurrentProcessId());
    log = "instance-" + std::to_string(GetCurrentProcessId()) + ".log";
    std::error_code ec;
    fs::remove(here() / log, ec);
  }
  void TearDown() override {
    (void)start_probe({L"instance", widen(id), widen(log), L"quit"}, true);
    std::error_code ec;
    fs::remove(here() / log, ec);
  }
  std::wstring first_line(const std::string& prefix) {
    std::istringstream in(read_log(log));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) return widen(line);
    }
    return {};
  }
  std::string id;
  std::string log;
  // Outlives TearDown's start.
  UniqueHandle squatter;
};

TEST_F(Instance, ASecondStartHandsItsArgumentsToTheFirstAndEndsWithZero) {
  ASSERT_EQ(start_probe({L"instance", widen(id), widen(log)}, false), 0u);
  ASSERT_TRUE(wait_for([&] { return !first_line("first ").empty(); }));
  // "first " has six characters; what follows is the process id of the instance that ran its
  // setup.
  const std::string first_pid = narrow(first_line("first ")).substr(6);

  // A folder other than the test's own shows that the one reported is the second process's and not
  // the first one's.
  const fs::path elsewhere = fs::temp_directory_path();
  EXPECT_EQ(start_probe({L"instance", widen(id), widen(log), L"--start-minimised",
                         L"Gr\u00fc\u00dfe aus Z\u00fcrich"},
                        true, elsewhere),
            0u);
  ASSERT_TRUE(wait_for([&] { return !first_line("second ").empty(); }));
  // The temporary folder may or may not end in a backslash, so both sides are trimmed before they
  // are compared.
  std::string cwd = narrow(elsewhere.wstring());
  while (!cwd.empty() && cwd.back() == '\\') cwd.pop_back();
  const std::string line = narrow(first_line("second "));
  // The line reads like "second at 4242: --start-minimised|Grüße aus Zürich in C:\Temp". It is
  // split at the first " in ", so the arguments sent here must not contain that text themselves.
  EXPECT_EQ(line.substr(0, line.find(" in ")),
            "second at " + first_pid + ": --start-minimised|Gr\u00fc\u00dfe aus Z\u00fcrich");
  EXPECT_EQ(line.substr(0, line.find(" in ")).empty(), false);
  std::string seen_cwd = line.substr(line.find(" in ") + 4);
  while (!seen_cwd.empty() && seen_cwd.back() == '\\') seen_cwd.pop_back();
  EXPECT_EQ(seen_cwd, cwd);
  // Only the first one ever ran its setup.
  EXPECT_EQ(read_log(log).find("first ", read_log(log).find("first ") + 1), std::string::npos);
}

TEST_F(Instance, ThePipeIsTheUsersAlone) {
  ASSERT_EQ(start_probe({L"instance", widen(id), widen(log)}, false), 0u);
  // The pipe can only be queried while an instance holds it, so its setup must have run first.
  ASSERT_TRUE(wait_for([&] { return !first_line("first ").empty(); }));
  auto name = instance_pipe_name(id);
  ASSERT_TRUE(name.ok());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(name->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &sd),
            DWORD{ERROR_SUCCESS});
  // The access list points into this descriptor, so it must live until the last look at the entry.
  // LocalAlloc memory, released at the end of the test.
  UniqueLocal sd_owner(sd);
  // A null list would not mean "nobody" but access for everyone, so it is ruled out before the
  // entries are counted.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  wchar_t* sid_text = nullptr;
  // SidStart is the first part of a SID stored inside the entry itself, so its address serves as
  // the SID and only the text needs freeing.
  ASSERT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, &sid_text));
  std::wstring ace_sid(sid_text);
  LocalFree(sid_text);
  EXPECT_NE(name->find(ace_sid), std::wstring::npos) << "the only one allowed is the user the name is for";
}

// Someone else's pipe of that name: the first start cannot listen, and a
// second full copy on the same data must not run.
TEST_F(Instance, AFirstStartWhosePipeIsTakenEnds) {
  auto name = instance_pipe_name(id);
  ASSERT_TRUE(name.ok());
  squatter =
      kernel_handle(CreateNamedPipeW(name->c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE, 1, 0, 4096, 0, nullptr));
  ASSERT_TRUE(squatter);
  EXPECT_EQ(start_probe({L"instance", widen(id), widen(log)}, true), 101u);
  EXPECT_EQ(first_line("first "), L"") << "its setup never ran";
}

std::wstring own_sid() {
  HANDLE raw = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw);
  UniqueHandle token(raw);
  char buffer[256];
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::wstring sid = text ? text : L"";
  LocalFree(text);
  return sid;
}

// A later start writes only to a pipe whose server runs as the same user.
// (Under Wine every process is the same user: the other one is a SID.)
TEST(InstancePipe, TheServersUserIsTheOneItsTokenNames) {
  const std::wstring name = L"\\\\.\\pipe\\test.shell.win32.owner." + std::to_wstring(GetCurrentProcessId());
  UniqueHandle server = kernel_handle(
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 4096, 0, nullptr));
  ASSERT_TRUE(server);
  UniqueHandle client =
      kernel_handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client);
  ASSERT_FALSE(own_sid().empty());
  EXPECT_EQ(pipe_server_runs_as(client.get(), own_sid()).value_or(false), true);
  EXPECT_EQ(pipe_server_runs_as(client.get(), L"S-1-5-18").value_or(true), false) << "LocalSystem";
}

// A first instance in this process, listening; what it and the test see,
// in order.
struct InProcessFirst {
  explicit InProcessFirst(const std::string& what,
                          std::chrono::milliseconds read_limit = std::chrono::seconds(2))
      : id("test.shell.win32." + what + "." + std::to_string(GetCurrentProcessId())) {
    claimed = first.claim(id, {"first"}).value_or(false);
    first.listen([this](std::vector<std::string> args,
                        std::string) { note("message " + (args.empty() ? "" : args.back())); },
                 read_limit);
  }
  void note(const std::string& line) {
    std::lock_guard lock(mu);
    seen.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return seen;
  }

  std::string id;
  // Before `first`, whose listener uses them until it ends.
  std::mutex mu;
  std::vector<std::string> seen;
  SingleInstance first;
  bool claimed = false;
};

// Windows lets the first take the foreground for its window only when the
// later start, which the user just started, hands it over before asking.
TEST(InstancePipe, ALaterStartHandsTheForegroundToTheFirstBeforeItsMessage) {
  InProcessFirst t("foreground");
  ASSERT_TRUE(t.claimed);
  SingleInstance later;
  later.on_foreground_grant([&](DWORD pid) {
    t.note(pid == GetCurrentProcessId() ? "foreground to the first" : "foreground elsewhere");
  });
  EXPECT_EQ(later.claim(t.id, {"later"}).value_or(true), false);
  EXPECT_TRUE(wait_for([&] { return t.lines().size() >= 2; }));
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"foreground to the first", "message later"}));
}

// The pipe has one instance: a client that sends a byte now and then must
// not keep a later start from handing over.
TEST(InstancePipe, AClientThatTricklesCannotHoldThePipe) {
  InProcessFirst t("trickle", std::chrono::milliseconds(300));
  ASSERT_TRUE(t.claimed);
  const std::string& id = t.id;
  const std::wstring name = instance_pipe_name(id).value();
  UniqueHandle trickler;
  for (int i = 0; i < 100 && !trickler; ++i) {
    trickler = kernel_handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!trickler) Sleep(10);
  }
  ASSERT_TRUE(trickler);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      DWORD n = 0;
      WriteFile(trickler.get(), "{", 1, &n, nullptr);
      Sleep(50);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, trickle};

  SingleInstance later;
  auto handed = later.claim(id, {"later", "hello"});
  ASSERT_TRUE(handed.ok()) << handed.error();
  EXPECT_FALSE(*handed);
  EXPECT_TRUE(wait_for([&] { return t.lines() == std::vector<std::string>{"message hello"}; }));
}

TEST_F(Instance, ARestartLetsTheNewProcessBeTheFirst) {
  ASSERT_EQ(start_probe({L"instance", widen(id), widen(log)}, false), 0u);
  ASSERT_TRUE(wait_for([&] { return !first_line("first ").empty(); }));
  EXPECT_EQ(start_probe({L"instance", widen(id), widen(log), L"restart"}, true), 0u);
  // The restarted program runs its setup as the first again, with a new process.
  ASSERT_TRUE(wait_for([&] {
    const std::string text = read_log(log);
    // Looks for a second "first " after the start of the one found. With none in the log, npos + 1
    // wraps to 0 and the search again finds nothing, so the condition stays false.
    return text.find("first ", text.find("first ") + 1) != std::string::npos;
  })) << read_log(log);
  // A plain start after the restart shows who answers now. Its line must carry the second process
  // id, not the first.
  EXPECT_EQ(start_probe({L"instance", widen(id), widen(log), L"ping"}, true), 0u);
  ASSERT_TRUE(wait_for([&] { return read_log(log).find("ping") != std::string::npos; }));
  std::istringstream in(read_log(log));
  std::vector<std::string> firsts;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("first ", 0) == 0) firsts.push_back(line.substr(6));
  }
  ASSERT_EQ(firsts.size(), 2u);
  EXPECT_NE(firsts[0], firsts[1]);
  EXPECT_NE(read_log(log).find("second at " + firsts[1] + ": ping"), std::string::npos) << read_log(log);
}

// An update ends the program with the installer started: its tray icon goes
// first, or Windows' notification area keeps it until the pointer passes
// over it. (Wine's drops the icons of a window that is destroyed, so under
// Wine this holds either way.)
TEST(Facilities, AProcessEndedForAnUpdateTakesItsTrayIconAlong) {
  const std::string id = "test-tray-then-end-" + std::to_string(GetCurrentProcessId());
  UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, widen(id).c_str()));
  ASSERT_TRUE(go);
  ASSERT_EQ(start_probe({L"tray-then-end", widen(id)}, false), 0u);
  HWND owner = nullptr;
  ASSERT_TRUE(wait_for([&] { return (owner = FindWindowW(kTrayClass, widen(id).c_str())) != nullptr; }));
  auto registered = [&] {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner;
    nid.uID = 1;
    nid.uFlags = NIF_TIP;
    copy_into(nid.szTip, std::wstring(L"still here"));
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
  };
  ASSERT_TRUE(wait_for(registered));
  SetEvent(go.get());
  ASSERT_TRUE(wait_for([&] { return !IsWindow(owner); }));
  EXPECT_FALSE(registered());
}

TEST(Facilities, AnInstallerStartsWithItsParametersAsWritten) {
  const std::string log = "installer-" + std::to_string(GetCurrentProcessId()) + ".log";
  RunningApp r([](App&) { return success(); });
  InstallerLaunch launch;
  launch.file = here() / L"shell_win32_probe.exe";
  // The parameter with quotes of its own must reach the command line unchanged, where they group a
  // and b into one argument. The probe then reports a b without quotes; quoting it once more on
  // the way would change that.
  launch.params = {"installer", log, "/P", "/R", "/UPDATE", "/ARGS", "\"a b\"", "--start-minimised"};
  ASSERT_TRUE(r.app().start_installer(launch).ok());
  ASSERT_TRUE(wait_for([&] { return !read_log(log).empty(); }));
  EXPECT_EQ(read_log(log), "installer /P|/R|/UPDATE|/ARGS|a b|--start-minimised\n");
  std::error_code ec;
  fs::remove(here() / log, ec);
  EXPECT_EQ(r.quit(), 0);
}

}  // namespace
}  // namespace shell::win32::testing
