// The packaged content, served from memory through our own URI scheme.

#include <cstring>

#include "glib_handles.hpp"
#include "view.hpp"

namespace shell::gtk {

namespace {

void serve_packaged(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = path ? path : "";
  while (!key.empty() && key.front() == '/') key.erase(0, 1);
  if (key.empty()) key = "index.html";
  const auto& assets = core->spec.context.assets;
  auto it = assets.find(key);
  if (it == assets.end()) {
    g_autoptr(GError) error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not packaged", key.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  const std::string& body = it->second;
  std::string mime = "application/octet-stream";
  auto ends = [&](const char* suffix) {
    return key.size() >= std::strlen(suffix) &&
           key.compare(key.size() - std::strlen(suffix), std::string::npos, suffix) == 0;
  };
  if (ends(".html")) mime = "text/html";
  if (ends(".png")) mime = "image/png";
  if (ends(".css")) mime = "text/css";
  if (ends(".js")) mime = "text/javascript";
  GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              (mime + (ends(".html") ? "; charset=utf-8" : "")).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void serve_packaged_content(Core& core, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPackagedScheme, &serve_packaged, &core, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kPackagedScheme);
  webkit_security_manager_register_uri_scheme_as_local(sm, kPackagedScheme);
}

}  // namespace shell::gtk
