// The one web engine context: its data folders, cookie store and policy.

#include "facilities.hpp"
#include "spelling.hpp"
#include "view.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

void on_cookies_changed(WebKitCookieManager*, gpointer data) {
  ++static_cast<Core*>(data)->cookie_changes;
}

}  // namespace

WebKitWebContext* Core::context_for(const fs::path& data_dir) {
  if (web_context) return web_context.get();
  fs::path dir = data_dir;
  if (dir.empty()) {
    auto base = user_data_dir();
    dir = (base ? *base : fs::current_path()) / spec.context.identifier / "webview";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto dm = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", (dir / "cache").c_str(), nullptr));
  web_context = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(dm.get()));
  WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(dm.get());
  webkit_cookie_manager_set_persistent_storage(cm, (dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // As the service's pages expect of a browser: the sign-in form lives in a
  // frame of another site and sets the service's cookies from there.
  webkit_cookie_manager_set_accept_policy(cm, WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
  context_signals.connect(cm, "changed", G_CALLBACK(on_cookies_changed), this);

  // Text fields are checked in the user's languages, with the suggestions in
  // the context menu, as in WebView2; a language without a dictionary is
  // passed over.
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  auto languages = spelling_languages(names);
  std::vector<const gchar*> list;
  for (const auto& l : languages) list.push_back(l.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_enabled(web_context.get(), TRUE);
  webkit_web_context_set_spell_checking_languages(web_context.get(), list.data());

  serve_packaged_content(*this, web_context.get());
  connect_downloads(*this, web_context.get());
  return web_context.get();
}

}  // namespace shell::gtk
