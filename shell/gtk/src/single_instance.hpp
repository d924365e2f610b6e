#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell::gtk {

// One running program per user: the first process listens, later ones hand
// over their arguments and end.
class SingleInstance {
 public:
  ~SingleInstance();
  // True: this process is the first. False: the running one has our
  // arguments. An error: neither could be settled.
  Result<bool> claim(const AppContext& context, const std::vector<std::string>& args);
  // Starts listening on the UI loop; `on_second` runs there with the
  // arguments and working directory of each later start.
  void listen(std::function<void(std::vector<std::string>, std::string)> on_second);

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  guint watch_ = 0;
  std::string socket_path_;
  std::function<void(std::vector<std::string>, std::string)> on_second_;
  static gboolean on_connection(gint fd, GIOCondition, gpointer self);
};

}  // namespace shell::gtk
