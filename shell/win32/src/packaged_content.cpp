// The packaged content: the program's own files answered from memory for
// the packaged origin, and the unreachable page's stored text in place of
// its packaged file.

#include <shlwapi.h>

#include "webview2_host.hpp"

namespace shell::win32 {

// Packaged files answer requests for their origin, from memory: no folder on
// disk for others to write into, and no scheme to register.
void Wv2View::serve_packaged() {
  const std::wstring filter = widen(std::string(kPackagedOrigin) + "*");
  web->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  listen(web.get(), &ICoreWebView2::add_WebResourceRequested, &ICoreWebView2::remove_WebResourceRequested,
         &Wv2View::on_web_resource_requested);
}

HRESULT Wv2View::on_web_resource_requested(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
  auto c = core();
  if (!c || !environment || !args) return S_OK;
  ComPtr<ICoreWebView2WebResourceRequest> request;
  args->get_Request(request.put());
  if (!request) return S_OK;
  CoTaskText raw;
  request->get_Uri(raw.put());
  const std::string uri = raw.utf8();
  if (!uri.starts_with(kPackagedOrigin)) return S_OK;
  auto parsed = Url::parse(uri);
  auto found = packaged_response(c->spec.context.assets, parsed ? parsed->path() : "/");
  if (found.body && found.key == desc.unreachable_page && !error_page.html.empty())
    found.body = &error_page.html;
  ComPtr<IStream> body;
  if (found.body) {
    body = ComPtr<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(found.body->data()),
                                                    static_cast<UINT>(found.body->size())));
  }
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const std::wstring headers = found.body ? widen("Content-Type: " + found.content_type) : L"";
  environment->CreateWebResourceResponse(body.get(), found.body ? 200 : 404,
                                         found.body ? L"OK" : L"Not Found", headers.c_str(), response.put());
  if (response) args->put_Response(response.get());
  return S_OK;
}

}  // namespace shell::win32
