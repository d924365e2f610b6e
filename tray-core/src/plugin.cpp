/*
 * Registers the plugins and the page-load hook on the builder; a second start of the program only
 * asks the running instance to show its main window, dropping the new arguments.
 */
#include "tray/plugin.hpp"

#include "tray/window_state.hpp"

namespace tray {

void add_tray_base(shell::Builder& builder) {
  builder.plugin(shell::OpenerPlugin{.open_links_on_click = true});
  builder.plugin(shell::SingleInstancePlugin{
      .on_second_instance = [](shell::App& app, std::vector<std::string> /*args*/,
                               std::string /*cwd*/) { request_show_main_window(app); },
  });
  builder.plugin(shell::AutostartPlugin{.args = {}, .app_name = std::nullopt});
  builder.plugin(shell::UpdaterPlugin{});
  builder.on_page_load(&handle_main_page_load);
}

}  // namespace tray
