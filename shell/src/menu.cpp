/*
 * Wraps a list of menu items in a shared Menu that owns it; items() returns a reference into that
 * menu, not a copy.
 */
#include "shell/tray.hpp"

namespace shell {

namespace {

class ItemMenu final : public Menu {
 public:
  explicit ItemMenu(std::vector<MenuItem> items) : items_(std::move(items)) {}
  const std::vector<MenuItem>& items() const override { return items_; }

 private:
  std::vector<MenuItem> items_;
};

}  // namespace

std::shared_ptr<Menu> menu_of(std::vector<MenuItem> items) {
  return std::make_shared<ItemMenu>(std::move(items));
}

}  // namespace shell
