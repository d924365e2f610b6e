// The program's own page where no server answered, in place of the
// engine's: served from the packaged origin, so that its Retry (the bar's
// Refresh) reaches the program like any page's.

#include "webview2_host.hpp"

namespace shell::win32 {

namespace {

// Why no server answered, in words; none where the engine's own page is
// right: a load cancelled, replaced or become a download, a sign-in the
// engine asks for, or any answer of a server (its own error page shows).
std::optional<std::string> unreachable_reason(COREWEBVIEW2_WEB_ERROR_STATUS status, int http_status) {
  if (http_status != 0) return std::nullopt;
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return "the server's name cannot be resolved";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
      return "the server cannot be connected to";
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
      return "the server cannot be reached";
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
      return "the network is disconnected";
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
      return "the connection timed out";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
      return "the connection was reset";
    case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is not valid";
    case COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED:
      return "the server's redirect failed";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
      return "the server's certificate is for another name";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
      return "the server's certificate has expired";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
      return "the server's certificate has been revoked";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return "the server's certificate is not valid";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
      return "the client certificate has errors";
    case COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR:
      return "an unexpected error";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string Wv2View::error_page_address() const {
  return std::string(kPackagedOrigin) + desc.unreachable_page;
}

void Wv2View::load_failed(const std::string& url, ICoreWebView2NavigationCompletedEventArgs* args) {
  auto c = core();
  if (!c) return;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  args->get_WebErrorStatus(&status);
  int http_status = 0;
  if (auto args2 = ComPtr<ICoreWebView2NavigationCompletedEventArgs>::share(args)
                       .query<ICoreWebView2NavigationCompletedEventArgs2>()) {
    args2->get_HttpStatusCode(&http_status);
  }
  auto reason = unreachable_reason(status, http_status);
  if (!reason) return;
  auto html = error_page_for(c->spec.context.assets, desc.unreachable_page, *reason);
  if (!html) return;
  c->diagnostic(cannot_load_line(url, *reason));
  error_page.html = std::move(*html);
  error_page.failed_url = url;
  error_page.loading = true;
  go(error_page_address());
}

bool Wv2View::error_page_starts(const std::string& uri, std::uint64_t navigation) {
  if (!error_page.loading || uri != error_page_address()) {
    error_page.loading = false;
    return false;
  }
  error_page.loading = false;
  error_page.navigation = navigation;
  return true;
}

}  // namespace shell::win32
