// The notification-area icon (Shell_NotifyIconW), its popup menu and its
// balloons. Each icon has a hidden top-level window of its own for the
// shell's reports: a message-only window would miss the "TaskbarCreated"
// broadcast that asks for the icons again after the shell restarts.

#include "internal.hpp"
#include "tray_shell.hpp"

#include <shellapi.h>
#include <windowsx.h>

namespace shell::win32 {

namespace fs = std::filesystem;

namespace {

constexpr UINT kIconId = 1;

// The system picks this number at run time, so it cannot be a case label. It is registered on the
// first call and kept; 0 means the registration failed.
UINT taskbar_created() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

// "&" marks a mnemonic in a menu text; the program's texts have none.
std::wstring menu_text(const std::string& text) {
  std::wstring out;
  for (wchar_t c : widen(text)) {
    // Doubled, it shows as a plain character: "Save & quit" becomes "Save && quit".
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

}  // namespace

UniqueMenu build_native_menu(const std::vector<MenuItem>& items) {
  UniqueMenu menu(CreatePopupMenu());
  if (!menu) return menu;
  UINT_PTR command = 0;
  for (const auto& item : items) {
    // Separators use up a number too, so that commands keep step with positions: for Open, a
    // separator and Quit, Quit is command 3 and pop_up_menu finds it at items[2].
    ++command;
    if (item.kind == MenuItem::Kind::separator) {
      AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING;
    if (!item.enabled) flags |= MF_GRAYED;
    if (item.kind == MenuItem::Kind::check && item.checked) flags |= MF_CHECKED;
    AppendMenuW(menu.get(), flags, command, menu_text(item.text).c_str());
  }
  return menu;
}

class Win32Tray final : public TrayIcon,
                        public std::enable_shared_from_this<Win32Tray>,
                        public UiThreadCalls<Win32Tray> {
 public:
  Win32Tray(std::weak_ptr<Core> core, TrayDesc desc)
      : UiThreadCalls(core), core_(std::move(core)), id_(desc.id), desc_(std::move(desc)) {}

  std::string id() const override { return id_; }

  Result<void> set_menu(std::shared_ptr<Menu> menu) override {
    // The popup is made from the items each time it opens.
    return act([menu](Win32Tray& t) { t.desc_.menu = menu; });
  }
  Result<void> set_visible(bool visible) override {
    return act([visible](Win32Tray& t) {
      t.visible_ = visible;
      if (visible) {
        best_effort(t.add());
      } else {
        t.remove();
      }
    });
  }
  Result<void> set_tooltip(const std::string& tooltip) override {
    return act([tooltip](Win32Tray& t) {
      t.desc_.tooltip = tooltip;
      if (!t.added_) return;
      NOTIFYICONDATAW nid = t.data();
      nid.uFlags = NIF_TIP | NIF_SHOWTIP;
      copy_into(nid.szTip, widen(tooltip));
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    });
  }

  bool alive() const { return static_cast<bool>(hwnd_); }
  static const char* gone_text() { return kTrayRemoved; }
  bool shown() const { return added_; }
  // Any thread: only the shell is asked, the icon's own state is left as it is.
  void delete_now() const {
    NOTIFYICONDATAW nid = data();
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  Result<void> build(Core& core) {
    register_window_class(kTrayClass, &Win32Tray::proc);
    hwnd_.reset(CreateWindowExW(0, kTrayClass, widen(id_).c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                this_module(), this));
    if (!hwnd_) return Error{last_error("CreateWindowExW")};
    const int size = GetSystemMetrics(SM_CXSMICON);
    icon_ = icon_from_png(desc_.icon.png, size);
    icon_handle_ = icon_ ? icon_.get() : program_icon(core, true);
    auto added = add();
    if (!added && wait_for_shell_) wait_for_shell(core);
    return wait_for_shell_ ? success() : added;
  }

  // A refused icon is asked for again, off the UI thread's back: the waits
  // are a worker's, on the app's clock. Past the bound the program cannot
  // start: the user is told why.
  void wait_for_shell(Core& core) {
    auto self = weak_from_this();
    auto c = std::static_pointer_cast<Core>(core.shared_from_this());
    auto spawned = core.spawn("tray-wait", [c, self] {
      for (int attempt = 0;; ++attempt) {
        auto delay = tray_retry_delay(attempt);
        if (!delay) {
          best_effort(c->post([c] {
            const std::string why = "the notification area did not take the program's icon";
            c->diagnostic("error: " + why);
            c->start_failed(why);
            c->stop(1);
          }));
          return;
        }
        c->clock->sleep_for(*delay);
        auto done = c->ask<bool>([self]() -> Result<bool> {
          auto t = self.lock();
          return !t || !t->alive() || t->added_ || !t->visible_ || t->add().ok();
        });
        if (!done || *done) return;
      }
    });
    if (!spawned) core.diagnostic("[shell] tray icon: " + spawned.error());
  }

  void release() {
    remove();
    if (hwnd_) {
      SetWindowLongPtrW(hwnd_.get(), GWLP_USERDATA, 0);
      hwnd_.reset();
    }
    // The handlers hold app handles.
    desc_.on_menu = nullptr;
    desc_.on_icon = nullptr;
  }

  Result<void> balloon(Core& core, const std::string& title, const std::string& body, bool leave_after,
                       std::optional<fs::path> file) {
    if (!added_) return Error{"the tray icon is not shown"};
    NOTIFYICONDATAW nid = data();
    nid.uFlags = NIF_INFO;
    copy_into(nid.szInfoTitle, widen(title));
    copy_into(nid.szInfo, widen(body));
    nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    nid.hBalloonIcon = program_icon(core, false);
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid))
      return Error{"Shell_NotifyIconW: the shell refused the balloon"};
    leave_after_balloon_ = leave_after;
    balloon_file_ = std::move(file);
    return success();
  }

 private:
  NOTIFYICONDATAW data() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_.get();
    nid.uID = kIconId;
    return nid;
  }

  Result<void> add() {
    if (added_) return success();
    NOTIFYICONDATAW nid = data();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = icon_handle_;
    copy_into(nid.szTip, widen(desc_.tooltip));
    if (!add_notify_icon(NIM_ADD, &nid)) return Error{"Shell_NotifyIconW: the shell refused the icon"};
    added_ = true;
    // Version 4: the shell tells a context-menu request apart (mouse or keyboard).
    nid.uVersion = NOTIFYICON_VERSION_4;
    version4_ = Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
    return success();
  }

  void remove() {
    if (!added_) return;
    NOTIFYICONDATAW nid = data();
    Shell_NotifyIconW(NIM_DELETE, &nid);
    added_ = false;
  }

  void report(TrayIconEvent::Kind kind, TrayIconEvent::Button button, TrayIconEvent::ButtonState state) {
    auto core = core_.lock();
    if (!core || !desc_.on_icon) return;
    App app = core->app();
    if (!app.valid()) return;
    TrayIconEvent event{kind, button, state};
    auto handler = desc_.on_icon;  // the handler may replace this icon's description
    handler(app, event);
  }

  void pop_up_menu(POINT at) {
    if (menu_open_ || !desc_.menu) return;
    auto self = shared_from_this();  // the app may end while the menu is open
    const std::vector<MenuItem> items = desc_.menu->items();
    UniqueMenu menu = build_native_menu(items);
    if (!menu) return;
    // The menu closes on a click elsewhere only when its owner is in front.
    SetForegroundWindow(hwnd_.get());
    menu_open_ = true;
    UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    int chosen = static_cast<int>(
        TrackPopupMenuEx(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align,
                         at.x, at.y, hwnd_.get(), nullptr));
    menu_open_ = false;
    if (hwnd_) PostMessageW(hwnd_.get(), WM_NULL, 0, 0);
    if (chosen <= 0 || static_cast<std::size_t>(chosen) > items.size()) return;
    const MenuItem& item = items[static_cast<std::size_t>(chosen) - 1];
    if (!item.enabled || item.kind == MenuItem::Kind::separator) return;
    auto core = core_.lock();
    if (!core || !desc_.on_menu) return;
    App app = core->app();
    if (!app.valid()) return;
    auto handler = desc_.on_menu;
    handler(app, item.id);
  }

  void on_shell_report(WPARAM wp, LPARAM lp) {
    using K = TrayIconEvent::Kind;
    using B = TrayIconEvent::Button;
    using S = TrayIconEvent::ButtonState;
    switch (LOWORD(lp)) {
      case WM_LBUTTONDOWN:
        return report(K::click, B::left, S::down);
      case WM_LBUTTONUP:
        return report(K::click, B::left, S::up);
      case WM_LBUTTONDBLCLK:
        return report(K::double_click, B::left, S::up);
      case WM_RBUTTONDOWN:
        return report(K::click, B::right, S::down);
      case WM_RBUTTONUP:
        report(K::click, B::right, S::up);
        // Without version 4 no WM_CONTEXTMENU follows.
        if (!version4_) {
          POINT at;
          GetCursorPos(&at);
          pop_up_menu(at);
        }
        return;
      case WM_RBUTTONDBLCLK:
        return report(K::double_click, B::right, S::up);
      case WM_MBUTTONDOWN:
        return report(K::click, B::middle, S::down);
      case WM_MBUTTONUP:
        return report(K::click, B::middle, S::up);
      case WM_MBUTTONDBLCLK:
        return report(K::double_click, B::middle, S::up);
      case WM_MOUSEMOVE:
        return report(K::move, B::left, S::up);
      case NIN_POPUPOPEN:
        return report(K::enter, B::left, S::up);
      case NIN_POPUPCLOSE:
        return report(K::leave, B::left, S::up);
      case NIN_KEYSELECT:
        // Enter or Space on the icon: what a left click does.
        return report(K::click, B::left, S::up);
      case WM_CONTEXTMENU:
        return pop_up_menu({GET_X_LPARAM(wp), GET_Y_LPARAM(wp)});
      case NIN_BALLOONUSERCLICK:
        if (balloon_file_) show_in_explorer(*balloon_file_);
        [[fallthrough]];
      case NIN_BALLOONTIMEOUT:
      case NIN_BALLOONHIDE:
        balloon_file_.reset();
        if (leave_after_balloon_) remove();
        return;
      default:
        return;
    }
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* t = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (t && msg == kTrayMessage) {
      t->on_shell_report(wp, lp);
      return 0;
    }
    if (t && msg == taskbar_created() && msg != 0) {
      // A restarted shell has no icons: ours comes back as it was.
      t->added_ = false;
      if (t->visible_ && !t->leave_after_balloon_) best_effort(t->add());
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  std::weak_ptr<Core> core_;
  std::string id_;
  TrayDesc desc_;  // UI thread
  UniqueWindow hwnd_;
  UniqueIcon icon_;
  HICON icon_handle_ = nullptr;
  bool visible_ = true;
  bool added_ = false;
  bool version4_ = false;
  bool menu_open_ = false;
  bool leave_after_balloon_ = false;
  std::optional<fs::path> balloon_file_;  // shown by a click on the balloon

 public:
  // The program's icons wait for a shell that is not there yet; a balloon's
  // own does not.
  bool wait_for_shell_ = false;
};

Result<std::shared_ptr<TrayIcon>> create_win32_tray(const std::shared_ptr<Core>& core, TrayDesc desc) {
  auto tray = std::make_shared<Win32Tray>(core, std::move(desc));
  tray->wait_for_shell_ = true;
  if (auto r = tray->build(*core); !r) {
    tray->release();
    return r.error_value();
  }
  core->trays.add(tray);
  return std::shared_ptr<TrayIcon>(tray);
}

void release_trays(Core& core) {
  for (const auto& t : core.trays.take_all()) static_cast<Win32Tray&>(*t).release();
  if (core.notifier) core.notifier->release();
  core.notifier.reset();
}

void remove_tray_icons_now(Core& core) {
  for (const auto& t : core.trays.all()) static_cast<Win32Tray&>(*t).delete_now();
  if (core.on_ui() && core.notifier) core.notifier->delete_now();
}

Result<void> show_balloon(const std::shared_ptr<Core>& core, const std::string& title,
                          const std::string& body, std::optional<fs::path> file) {
  auto shown = core->trays.find_if([](TrayIcon& t) { return static_cast<Win32Tray&>(t).shown(); });
  if (shown) return static_cast<Win32Tray&>(*shown).balloon(*core, title, body, false, std::move(file));
  // A balloon needs an icon in the notification area: one of its own, that
  // goes again once the balloon has.
  if (!core->notifier || !core->notifier->alive()) {
    TrayDesc desc;
    desc.id = "notification";
    desc.tooltip = core->spec.context.product_name;
    auto tray = std::make_shared<Win32Tray>(core, std::move(desc));
    if (auto r = tray->build(*core); !r) {
      tray->release();
      return r;
    }
    core->notifier = tray;
  } else if (auto r = core->notifier->set_visible(true); !r) {
    return r;
  }
  return core->notifier->balloon(*core, title, body, true, std::move(file));
}

}  // namespace shell::win32
