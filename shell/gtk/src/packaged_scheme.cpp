// The packaged content, served from memory through our own URI scheme.

#include "glib_handles.hpp"
#include "view.hpp"

namespace shell::gtk {

namespace {

// Serves the program's packaged assets to the web view. serve_packaged_content() registers the
// callback with the core as its data; for each request the callback then looks the path up and
// finishes the request once, either with a not-found error or with a stream over the bytes and
// their content type.
void serve_packaged(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto found = packaged_response(core->spec.context.assets, path ? path : "");
  if (!found.body) {
    g_autoptr(GError) error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not packaged", found.key.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  const std::string& body = *found.body;
  // g_bytes_new copies the body, so the stream stays readable after `found` is gone, while WebKit
  // may still be reading.
  GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), found.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void serve_packaged_content(Core& core, WebKitWebContext* context) {
  // The core goes in as a bare pointer without a destroy notify, so it must outlive the context's
  // use of the scheme.
  webkit_web_context_register_uri_scheme(context, kPackagedScheme, &serve_packaged, &core, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kPackagedScheme);
  webkit_security_manager_register_uri_scheme_as_local(sm, kPackagedScheme);
}

}  // namespace shell::gtk
