#include "ostrum/main_window.hpp"

#include "ostrum/downloads.hpp"
#include "ostrum/page_hooks.hpp"

namespace ostrum {

shell::Result<void> build_main_window(const shell::App& app, const std::string& product_name,
                                      const std::filesystem::path& webview_folder, SharedAppUrl app_url) {
  shell::WindowDesc desc;
  desc.label = kMainWindowLabel;
  desc.url = shell::WindowUrl::app(kPackagedPage);
  desc.title = product_name;
  desc.width = kMainWindowWidth;
  desc.height = kMainWindowHeight;
  desc.resizable = true;
  desc.visible = false;
  desc.shadow = true;
  desc.user_agent = std::string(kUserAgent);
  desc.data_directory = webview_folder;
  desc.init_scripts = {
      {std::string(font_fix_script()), /*main_frame_only=*/false},
      {std::string(toolbar_hide_script()), /*main_frame_only=*/false},
      {std::string(window_chrome_script()), /*main_frame_only=*/true},
  };
  // Engines that ignore the bar's CSS drag region move the window natively.
  desc.drag_strip =
      shell::DragStrip{kChromeBarHeight, kChromeButtons * kChromeButtonWidth, kChromeDragFiller};
  desc.unreachable_page = kUnreachablePage;
  // The bar's actions: never loaded, and never the page's "leave?" question.
  desc.reserved_path = std::string(kChromePath);
  desc.on_page_load = [app, app_url](std::shared_ptr<shell::WebView> webview,
                                     const shell::PageLoadEvent& event) {
    handle_page_load(app, app_url, webview, event);
  };
  desc.on_navigation = [app, app_url](const shell::Url& target) {
    return handle_navigation(app, app_url, target);
  };
  desc.on_download = [app, product_name](std::shared_ptr<shell::WebView>, shell::DownloadEvent& event) {
    return handle_download(app, product_name, event);
  };
  desc.on_new_window = [app, app_url](const shell::NewWindowRequest& request) {
    handle_new_window(app, app_url, request);
  };

  auto created = app.create_window(std::move(desc));
  if (!created) return created.error_value();
  auto& window = *created;
  (void)window->set_decorations(false);
  (void)window->set_shadow(true);
  if (window->set_background_color(kOpaqueWhite)) (void)window->webview()->set_background_color(kOpaqueWhite);
  return shell::success();
}

void apply_window_frame(const shell::App& app) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  (void)window->set_decorations(false);
  (void)window->set_shadow(true);
}

void navigate_main_window(const shell::App& app, const shell::Url& url) {
  auto window = app.get_window(kMainWindowLabel);
  // Refresh may run on a worker after the window has gone, so absence is not an error.
  if (!window) return;
  (void)window->webview()->navigate(url);
}

}  // namespace ostrum
