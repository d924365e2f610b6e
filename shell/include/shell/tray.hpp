#pragma once

// Notification-area icon and its menu.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/context.hpp"
#include "shell/result.hpp"

namespace shell {

class App;

struct MenuItem {
  enum class Kind { item, check, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items

  static MenuItem item(std::string id, std::string text, bool enabled = true) {
    return {Kind::item, std::move(id), std::move(text), enabled, false};
  }
  static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true) {
    return {Kind::check, std::move(id), std::move(text), enabled, checked};
  }
  static MenuItem separator() { return {Kind::separator, {}, {}, true, false}; }
  bool operator==(const MenuItem&) const = default;
};

// A menu made by the shell (App::make_menu); immutable once made.
class Menu {
 public:
  virtual ~Menu() = default;
  virtual const std::vector<MenuItem>& items() const = 0;
};

// A menu that is its list of items: what a backend's make_menu hands out
// when its native menu is built from the items later.
std::shared_ptr<Menu> menu_of(std::vector<MenuItem> items);

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
};

using MenuHandler = std::function<void(App&, const std::string& item_id)>;
using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;

struct TrayDesc {
  std::string id;
  Icon icon;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  MenuHandler on_menu;      // UI thread, one at a time
  TrayIconHandler on_icon;  // UI thread
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual Result<void> set_menu(std::shared_ptr<Menu> menu) = 0;
  virtual Result<void> set_visible(bool visible) = 0;
  virtual Result<void> set_tooltip(const std::string& tooltip) = 0;
};

}  // namespace shell
