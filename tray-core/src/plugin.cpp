#include "tray/plugin.hpp"

namespace tray {

void add_tray_base(shell::Builder& builder) {
  builder.plugin(shell::OpenerPlugin{.open_links_on_click = true});
  builder.plugin(shell::SingleInstancePlugin{
      .on_second_instance =
          [](shell::App& /*app*/, std::vector<std::string> /*args*/, std::string /*cwd*/) {
            // WINDOW-STATE: request_show_main_window(app) arrives with the window-state module.
          },
  });
  builder.plugin(shell::AutostartPlugin{.args = {}, .app_name = std::nullopt});
  builder.plugin(shell::UpdaterPlugin{});
  builder.on_page_load([](shell::App& /*app*/, std::shared_ptr<shell::WebView> /*webview*/,
                          const shell::PageLoadEvent& /*event*/) {
    // WINDOW-STATE: handle_main_page_load (first show once the page has loaded).
  });
}

}  // namespace tray
