// Windows' own HTTP stack: the system's proxy settings (automatic
// configuration included) and its certificate store, as the system's
// programs use them.

#include <windows.h>
// After windows.h:
#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "http_body.hpp"
#include "shell/update/http.hpp"
#include "shell/windows.hpp"

namespace shell::update {

namespace {

using detail::BodySink;
using detail::BodyVerdict;
using shell::windows::narrow;
using shell::windows::widen;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectLimit = std::chrono::seconds(30);
// A stalled connection or transfer ends; a slow one goes on until the
// deadline, if any.
constexpr std::chrono::milliseconds kStallLimit = std::chrono::seconds(60);

struct CloseInternet {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, CloseInternet>;

std::string winhttp_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is not issued by an authority the system trusts";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate is for another host name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not valid yet";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the server's certificate has been revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "the server's certificate is not valid for this server";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "no secure connection (the server's certificate or its TLS was refused)";
    case ERROR_WINHTTP_TIMEOUT:
      return "the server did not answer in time";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server's name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text),
                                 0, nullptr);
  std::wstring message(text ? text : L"", n);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  if (message.empty()) return "WinHTTP error " + std::to_string(code);
  return narrow(message) + " (" + std::to_string(code) + ")";
}

struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

std::optional<Target> crack(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return std::nullopt;
  Target t;
  t.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (!t.https && parts.nScheme != INTERNET_SCHEME_HTTP) return std::nullopt;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment is the client's own.
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  t.path += extra.substr(0, extra.find(L'#'));
  if (t.path.empty()) t.path = L"/";
  if (t.host.empty()) return std::nullopt;
  return t;
}

std::wstring scheme_of(const std::wstring& url) {
  const auto colon = url.find(L':');
  return colon == std::wstring::npos ? std::wstring() : url.substr(0, colon);
}

std::optional<std::wstring> resolve(const std::wstring& base, const std::wstring& location) {
  std::wstring out(4096, L'\0');
  DWORD size = static_cast<DWORD>(out.size());
  if (FAILED(UrlCombineW(base.c_str(), location.c_str(), out.data(), &size, 0))) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::wstring> header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

std::optional<std::uint64_t> announced_length(HINTERNET request) {
  auto value = header(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!value || value->empty()) return std::nullopt;
  wchar_t* end = nullptr;
  const unsigned long long n = wcstoull(value->c_str(), &end, 10);
  if (end == value->c_str() || *end != L'\0') return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace

Result<HttpResponse> http_get(const HttpClientOptions& options, const std::string& url,
                              std::string_view accept, const BodyObserver& on_body,
                              const HttpLimits& limits) {
  auto failed = [&](std::string_view why) { return error(detail::failed_text(url, why)); };
  auto too_slow = [&] { return error(detail::too_slow_text(url, limits)); };
  if (options.ca_file)
    return failed("an authority of its own is not supported: Windows trusts its certificate store");

  // Each blocking call gets at most what is left until the deadline; a call
  // that ends by its time-out past the deadline ends the transfer as too slow.
  auto budget = [&](std::chrono::milliseconds limit) -> std::optional<int> {
    if (!limits.deadline) return static_cast<int>(limit.count());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limits.deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    return static_cast<int>(std::min(limit, left).count());
  };
  auto ended = [&](DWORD code) {
    if (code == ERROR_WINHTTP_TIMEOUT && limits.deadline && Clock::now() >= *limits.deadline)
      return too_slow();
    return failed(winhttp_text(code));
  };
  if (!budget(kStallLimit)) return too_slow();

  // The system's proxy settings, automatic configuration included (Windows
  // 8.1 and later).
  Internet session(WinHttpOpen(widen(options.user_agent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failed("HTTP client: " + winhttp_text(GetLastError()));

  const std::wstring accept_header = L"Accept: " + widen(std::string(accept));
  BodySink sink(on_body, limits.max_body);
  std::wstring current = widen(url);

  for (int redirects = 0;; ++redirects) {
    // The address given, and every redirect, stays on HTTPS.
    const std::wstring scheme = scheme_of(current);
    if (_wcsicmp(scheme.c_str(), L"https") != 0 &&
        !(options.allow_http && _wcsicmp(scheme.c_str(), L"http") == 0)) {
      return failed("the protocol \"" + narrow(scheme) + "\" is not allowed");
    }
    auto target = crack(current);
    if (!target) return failed("not a usable address: " + narrow(current));

    Internet connection(WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return failed(winhttp_text(GetLastError()));
    Internet request(WinHttpOpenRequest(connection.get(), L"GET", target->path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        target->https ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failed(winhttp_text(GetLastError()));
    HINTERNET r = request.get();
    // Redirects are ours to check. (WinHTTP leaves the body as served unless
    // asked to decode it, so the size limit holds against the announced length.)
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    DWORD security = 0;
    if (options.accept_invalid_certs) {
      security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    }
    if (options.accept_invalid_hostnames) security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    if (security && target->https &&
        !WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security)) {
      return failed(winhttp_text(GetLastError()));
    }

    auto connect_time = budget(kConnectLimit);
    auto stall_time = budget(kStallLimit);
    if (!connect_time || !stall_time) return too_slow();
    WinHttpSetTimeouts(r, *connect_time, *connect_time, *stall_time, *stall_time);
    if (!WinHttpSendRequest(r, accept_header.c_str(), static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0) ||
        !WinHttpReceiveResponse(r, nullptr)) {
      return ended(GetLastError());
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return failed(winhttp_text(GetLastError()));
    }

    if (detail::is_redirect(status)) {
      if (auto location = header(r, WINHTTP_QUERY_LOCATION)) {
        if (redirects == detail::kMaxRedirects) return failed(detail::kTooManyRedirects);
        auto next = resolve(current, *location);
        if (!next) return failed("the redirect's address: " + narrow(*location));
        current = std::move(*next);
        continue;
      }
    }

    BodyVerdict verdict = sink.start(static_cast<long>(status), announced_length(r));
    std::vector<char> buffer(256 * 1024);
    while (verdict == BodyVerdict::more) {
      // What has arrived, so that each call returns soon: a read of a
      // whole buffer would wait on a server that sends a byte now and then.
      auto read_time = budget(kStallLimit);
      if (!read_time) return too_slow();
      WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_TIMEOUT, &*read_time, sizeof *read_time);
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(r, &available)) return ended(GetLastError());
      if (available == 0) break;
      DWORD got = 0;
      const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
      if (!WinHttpReadData(r, buffer.data(), want, &got)) return ended(GetLastError());
      if (got == 0) break;
      verdict = sink.piece(std::string_view(buffer.data(), got));
    }
    if (verdict == BodyVerdict::more || verdict == BodyVerdict::not_2xx) return std::move(sink.response);
    return error(detail::verdict_text(verdict, url, limits));
  }
}

}  // namespace shell::update
