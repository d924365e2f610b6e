// The notification-area icon: its popup menu, its clicks and its balloons,
// through the messages the Windows shell sends.

#include "desktop_fixture.hpp"
#include "tray_shell.hpp"

#include <gtest/gtest.h>

#include <shellapi.h>
#include <filesystem>
#include <fstream>

namespace shell::win32::testing {
namespace {

// The program's menu with its configuration: ten entries, the version greyed.
std::vector<MenuItem> program_menu() {
  // The tests below use positions in this list, separators included: 4 is Refresh and 8 the greyed
  // version. A new entry before them shifts both.
  return {MenuItem::item("show", "Show Veltro Tessera"),
          MenuItem::separator(),
          MenuItem::check("start-minimised", "Start Minimised", true),
          MenuItem::separator(),
          MenuItem::item("extra:refresh", "Refresh"),
          MenuItem::item("extra:sign-out", "Sign Out"),
          MenuItem::separator(),
          MenuItem::item("check-updates", "Check for Updates"),
          MenuItem::item("version", "Version 2.0.6", false),
          MenuItem::item("quit", "Quit")};
}

// What the handlers saw, in order.
using Seen = conformance::Log;

// Turns an event into a short text for comparing whole sequences, such as "left up" or "right
// down". Only a click carries its up or down; a double click has the button alone, and enter, move
// and leave ignore it.
std::string describe(const TrayIconEvent& e) {
  const char* button = e.button == TrayIconEvent::Button::left    ? "left"
                       : e.button == TrayIconEvent::Button::right ? "right"
                                                                  : "middle";
  switch (e.kind) {
    case TrayIconEvent::Kind::click:
      return std::string(button) + (e.state == TrayIconEvent::ButtonState::up ? " up" : " down");
    case TrayIconEvent::Kind::double_click:
      return std::string(button) + " double";
    case TrayIconEvent::Kind::enter:
      return "enter";
    case TrayIconEvent::Kind::move:
      return "move";
    case TrayIconEvent::Kind::leave:
      return "leave";
  }
  return "?";
}

// An app with a hidden window "main" and the tray icon "main-tray" whose
// left click shows the window, as the program's does.
class TrayApp {
 public:
  // The log is made before the app because members are initialised in the order they are declared,
  // and setup uses it while app_ is still being constructed. The handlers hold shared copies, so
  // it lives as long as any of them.
  TrayApp()
      : seen(std::make_shared<Seen>()),
        app_(main_window(false), nullptr, {NotificationPlugin{}}, [seen = seen](App& app) -> Result<void> {
          TrayDesc desc;
          desc.id = "main-tray";
          desc.tooltip = "Veltro Tessera";
          auto menu = app.make_menu(program_menu());
          if (!menu) return menu.error_value();
          desc.menu = *menu;
          desc.on_menu = [seen](App&, const std::string& id) { seen->add("menu " + id); };
          desc.on_icon = [seen](App& a, const TrayIconEvent& e) {
            seen->add(describe(e));
            // A double click counts as a release whatever its state says, while a press alone does
            // not show the window.
            bool left_release =
                e.button == TrayIconEvent::Button::left &&
                ((e.kind == TrayIconEvent::Kind::click && e.state == TrayIconEvent::ButtonState::up) ||
                 e.kind == TrayIconEvent::Kind::double_click);
            if (left_release) (void)a.get_window("main")->show();
          };
          auto icon = app.create_tray_icon(std::move(desc));
          if (!icon) return icon.error_value();
          return success();
        }) {
    // The tray's message window carries the icon's id as its title. Its handle is needed to post
    // the shell's messages straight to it.
    tray = FindWindowW(kTrayClass, L"main-tray");
    if (!tray) throw std::runtime_error("no tray window");
  }

  // What the shell sends for an icon of version 4: the mouse message and the
  // icon's id, the pointer in the other parameter.
  void report(UINT message, int x = 0, int y = 0) {
    PostMessageW(tray, kTrayMessage, MAKEWPARAM(x, y), MAKELPARAM(message, 1));
  }

  std::shared_ptr<Seen> seen;
  WindowApp app_;
  HWND tray = nullptr;
};

// Reads an entry back from the native menu by position, so the test compares what Windows shows
// and not our own list. Marks come before the text: "[x] Start Minimised", "(grey) Version 2.0.6".
// A separator is "-", and a failed query "?".
std::string describe_native(HMENU menu, int index) {
  wchar_t text[128] = {};
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
  info.dwTypeData = text;
  // One less than the buffer, so there is always room for the terminating null.
  info.cch = 127;
  if (!GetMenuItemInfoW(menu, static_cast<UINT>(index), TRUE, &info)) return "?";
  if (info.fType & MFT_SEPARATOR) return "-";
  std::string out;
  if (info.fState & MFS_CHECKED) out += "[x] ";
  if (info.fState & MFS_GRAYED) out += "(grey) ";
  return out + narrow(text);
}

// #32768 is the window class of every popup menu, so a menu opened by another program on the same
// desktop would be found as well. Waits about 5 seconds, 250 rounds of 20 ms, then gives null.
HWND open_popup() {
  for (int i = 0; i < 250; ++i) {
    HWND popup = FindWindowW(L"#32768", nullptr);
    if (popup && IsWindowVisible(popup)) return popup;
    Sleep(20);
  }
  return nullptr;
}

TEST(Tray, TheContextMenuShowsTheEntriesAndReportsTheChosenOne) {
  TrayApp t;
  t.report(WM_CONTEXTMENU, 200, 200);
  HWND popup = open_popup();
  ASSERT_NE(popup, nullptr);
  // Asks the popup window for the menu it is showing.
  auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, 0x01E1 /* MN_GETHMENU */, 0, 0));
  ASSERT_NE(menu, nullptr);
  std::vector<std::string> entries;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) entries.push_back(describe_native(menu, i));
  EXPECT_EQ(entries,
            (std::vector<std::string>{"Show Veltro Tessera", "-", "[x] Start Minimised", "-", "Refresh",
                                      "Sign Out", "-", "Check for Updates", "(grey) Version 2.0.6", "Quit"}));

  if (xdotool().empty()) {
    // Closes the menu before leaving, since the skip ends the test here and the app is taken down
    // right after.
    PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    GTEST_SKIP() << "choosing with the pointer needs xdotool under Wine";
  }
  auto click = [&](int index) {
    RECT r{};
    // The rectangle of a popup's entry is in screen coordinates, which is what the pointer tool
    // takes. The click goes to its centre: edges at 200 and 360 give 280.
    GetMenuItemRect(nullptr, menu, static_cast<UINT>(index), &r);
    x_input("mousemove " + std::to_string((r.left + r.right) / 2) + " " +
            std::to_string((r.top + r.bottom) / 2) + " click 1");
  };
  // The greyed line cannot be chosen.
  click(8);
  // Leaves time for a wrongly accepted choice to take effect. The menu must still be open for the
  // next click to reach Refresh.
  Sleep(300);
  click(4);
  ASSERT_TRUE(t.app_.running().wait_until([&] { return t.seen->contains("menu extra:refresh"); }));
  t.app_.running().settle();
  // Compares the whole log, so a report from the greyed line would fail here even though Refresh
  // arrived.
  EXPECT_EQ(t.seen->get(), std::vector<std::string>{"menu extra:refresh"});
  EXPECT_EQ(t.app_.running().quit(), 0);
}

TEST(Tray, ClicksOnTheIconReachTheHandlerAndALeftClickShowsTheWindow) {
  TrayApp t;
  // A press alone shows nothing; its release does.
  t.report(WM_LBUTTONDOWN);
  // Reports are only posted. Settling lets the UI thread work through them, or the check could
  // pass merely by being early.
  t.app_.running().settle();
  EXPECT_FALSE(IsWindowVisible(t.app_.hwnd));
  t.report(WM_LBUTTONUP);
  t.report(NIN_SELECT);  // what version 4 adds after a left click: no second report
  t.report(WM_LBUTTONDBLCLK);
  t.report(WM_RBUTTONDOWN);
  t.report(WM_RBUTTONUP);
  t.report(WM_MBUTTONUP);
  t.report(WM_MOUSEMOVE);
  t.app_.running().settle();
  // Eight messages after the app started make seven entries, because NIN_SELECT adds none.
  EXPECT_EQ(t.seen->get(), (std::vector<std::string>{"left down", "left up", "left double", "right down",
                                                     "right up", "middle up", "move"}));
  EXPECT_TRUE(IsWindowVisible(t.app_.hwnd));
  EXPECT_EQ(t.app_.running().quit(), 0);
}

TEST(Tray, ARealClickOnTheIconInWinesTrayShowsTheWindow) {
  if (xdotool().empty()) GTEST_SKIP() << "needs xdotool under Wine";
  TrayApp t;
  // Without a tray on the display, Wine docks the icons in a window of its own.
  HWND dock = nullptr;
  ASSERT_TRUE(t.app_.running().wait_until([&] {
    dock = FindWindowW(nullptr, L"Wine System Tray");
    return dock && IsWindowVisible(dock);
  }));
  Sleep(300);
  RECT r{};
  GetClientRect(dock, &r);
  // Eight pixels from the left edge and half way down, which falls on the first icon. In a dock 32
  // pixels high that is (8, 16), then turned into screen coordinates for the pointer tool.
  POINT icon{8, (r.bottom + r.top) / 2};
  ClientToScreen(dock, &icon);
  x_input("mousemove " + std::to_string(icon.x) + " " + std::to_string(icon.y) + " click 1");
  ASSERT_TRUE(t.app_.running().wait_until([&] { return IsWindowVisible(t.app_.hwnd) != FALSE; }));
  // No further wait is needed: the handler logs the event before it shows the window.
  EXPECT_TRUE(t.seen->contains("left up"));
  EXPECT_EQ(t.app_.running().quit(), 0);
}

TEST(Tray, ABalloonComesFromTheIconOrFromOneOfItsOwn) {
  {
    // The inner block ends this app before the next one starts, so that the second half really
    // runs without a tray icon.
    TrayApp t;
    EXPECT_TRUE(
        t.app_.app().notify("Veltro Tessera download complete", "report.pdf saved to Downloads").ok());
    t.app_.running().settle();
    EXPECT_EQ(FindWindowW(kTrayClass, L"notification"), nullptr);
    EXPECT_EQ(t.app_.running().quit(), 0);
  }
  // Without a tray icon the balloon brings its own, which leaves with the app.
  WindowApp w(main_window(false), nullptr, {NotificationPlugin{}});
  auto shown = w.running().on_ui(
      [&] { return w.app().notify("Veltro Tessera download failed", "Could not download x.zip"); });
  EXPECT_TRUE(shown.ok()) << shown.error();
  // notify ran on the UI thread and has returned, so its window must exist by now.
  EXPECT_NE(FindWindowW(kTrayClass, L"notification"), nullptr);
  EXPECT_EQ(w.running().quit(), 0);
  EXPECT_EQ(FindWindowW(kTrayClass, L"notification"), nullptr);
}

// Explorer's windows on the desktop.
std::vector<HWND> explorer_windows() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND w, LPARAM out) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(w, name, 63);
        if (std::wstring(name) == L"ExplorerWClass" && IsWindowVisible(w))
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

TEST(Tray, AClickOnAFilesBalloonShowsTheFileInExplorer) {
  TrayApp t;
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::filesystem::path file = std::filesystem::path(temp) / L"vt balloon report.pdf";
  { std::ofstream(file) << "report"; }
  ASSERT_EQ(explorer_windows().size(), 0u);
  ASSERT_TRUE(
      t.app_.app().notify_file("Veltro Tessera download complete", "report.pdf saved to Downloads", file));
  t.app_.running().settle();
  t.report(NIN_BALLOONUSERCLICK);
  EXPECT_TRUE(t.app_.running().wait_until([] { return !explorer_windows().empty(); }));
  for (HWND w : explorer_windows()) PostMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(t.app_.running().quit(), 0);
  std::filesystem::remove(file);
}

TEST(Tray, TextsLongerThanTheShellsFieldsAreCutWithAnEllipsis) {
  struct Case {
    std::wstring text;
    std::wstring expected;
  };
  // The field holds 64 characters including the terminating null. 63 letters fit unchanged; 64 do
  // not, and become 62 letters and the ellipsis, again 63 in all. The empty text shows that the
  // terminator is written even when there is nothing to copy, as the field starts uninitialised.
  const Case cases[] = {
      {L"Veltro Tessera download complete", L"Veltro Tessera download complete"},
      {std::wstring(63, L'a'), std::wstring(63, L'a')},
      {std::wstring(64, L'a'), std::wstring(62, L'a') + L"\u2026"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    wchar_t field[64];
    copy_into(field, c.text);
    EXPECT_EQ(std::wstring(field), c.expected);
  }
}

TEST(TrayWait, ARefusedIconIsAskedForAgainSoonThenLessOftenWithinTheBound) {
  using std::chrono::milliseconds;
  const milliseconds first[] = {milliseconds(100),  milliseconds(200),  milliseconds(400),
                                milliseconds(800),  milliseconds(1600), milliseconds(3200),
                                milliseconds(5000), milliseconds(5000)};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tray_retry_delay(i), first[i]) << "attempt " << i;
  milliseconds waited{0};
  int attempt = 0;
  while (auto delay = tray_retry_delay(attempt)) {
    waited += *delay;
    ++attempt;
  }
  EXPECT_LE(waited, kTrayWaitBound);
  EXPECT_GT(waited, kTrayWaitBound - milliseconds(5000)) << "the bound is used";
  EXPECT_EQ(tray_retry_delay(attempt + 1), std::nullopt);
}

std::atomic<int> refusals_left{0};
std::atomic<int> adds{0};

BOOL WINAPI refusing_shell(DWORD message, PNOTIFYICONDATAW data) {
  ++adds;
  if (refusals_left.fetch_sub(1) > 0) return FALSE;
  return Shell_NotifyIconW(message, data);
}

// At sign-in the program may come before the taskbar.
TEST(TrayWait, AnIconTheShellRefusedAtFirstIsThereOnceItTakesIt) {
  refusals_left = 3;
  adds = 0;
  add_notify_icon = &refusing_shell;
  struct Restore {
    ~Restore() { add_notify_icon = &Shell_NotifyIconW; }
  } restore;
  TrayApp t;  // the start goes on meanwhile
  ASSERT_TRUE(t.app_.running().wait_until([] { return adds.load() >= 4; }));
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = t.tray;
  nid.uID = 1;
  nid.uFlags = NIF_TIP;
  copy_into(nid.szTip, std::wstring(L"there"));
  EXPECT_TRUE(t.app_.running().wait_until([&] { return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE; }));
  Sleep(300);
  EXPECT_EQ(adds.load(), 4) << "asked again once taken";
  EXPECT_EQ(t.app_.running().quit(), 0);
}

TEST(TrayWait, AStartThatFailsTellsTheUserWhyAndEndsWith1) {
  Win32Harness harness;
  auto told = std::make_shared<Seen>();
  harness.on_start_failure = [told](const std::string& why) { told->add(why); };
  harness.start([&] {
    Builder builder(harness.backend());
    builder.setup([](App&) -> Result<void> { return Error{"settings.json cannot be read"}; });
    auto built = builder.build(RunningApp::default_context());
    if (!built) return 101;
    return built->run([](App&, RunEvent&) {});
  });
  EXPECT_EQ(harness.wait_exit(), 1);
  EXPECT_EQ(told->get(), std::vector<std::string>{"settings.json cannot be read"});
}

}  // namespace
}  // namespace shell::win32::testing
