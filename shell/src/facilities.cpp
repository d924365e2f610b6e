/*
 * Gives each kind of plug-in the fixed name by which it is registered and looked up.
 */
#include "shell/facilities.hpp"

namespace shell {

std::string plugin_name(const Plugin& plugin) {
  struct Name {
    std::string operator()(const OpenerPlugin&) const { return "opener"; }
    std::string operator()(const SingleInstancePlugin&) const { return "single-instance"; }
    std::string operator()(const AutostartPlugin&) const { return "autostart"; }
    std::string operator()(const UpdaterPlugin&) const { return "updater"; }
    std::string operator()(const NotificationPlugin&) const { return "notification"; }
  };
  // The visitor needs an overload for every alternative, so a new plug-in type without a name does
  // not compile.
  return std::visit(Name{}, plugin);
}

}  // namespace shell
