/*
 * Carries one resource request to the host and the host's answer back. ResourceRequestedArgs wraps
 * a Request for the address; a handler reads it and stores a response with put_Response(), at once
 * or under a deferral. Response keeps the stream, the status and the headers it parsed from text,
 * and its body() and header() let the engine side read them as plain strings. Read the answer only
 * in the step passed to deferrable_finish(), because a deferred handler may set it late.
 */
#pragma once

// Resource requests the host serves itself (its packaged pages), and the
// responses it makes for them through the environment.

#include "events.hpp"

namespace standin {

// Headers are kept as a list in the order they were added. The list is public because Response
// fills it directly while parsing.
class ResponseHeaders final : public Com<gen::NotImpl_ICoreWebView2HttpResponseHeaders,
                                         gen::in_chain_ICoreWebView2HttpResponseHeaders> {
 public:
  ResponseHeaders() : Com("ICoreWebView2HttpResponseHeaders") {}
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_POINTER;
    // Appends even when the name is already there. Both entries stay in the list, but Contains()
    // and GetHeader() see the first one.
    headers.emplace_back(name, value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* out) override {
    if (!name) return E_POINTER;
    return give(out, find(name) ? TRUE : FALSE);
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* out) override {
    if (!name) return E_POINTER;
    auto* v = find(name);
    if (!v) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return out_string(*v, out);
  }
  std::vector<std::pair<std::wstring, std::wstring>> headers;

 private:
  // Names compare without regard to case, so "content-type" finds "Content-Type". The pointer
  // leads into `headers` and is valid only until the list changes, so GetHeader() copies the text
  // at once.
  const std::wstring* find(const wchar_t* name) const {
    for (const auto& [k, v] : headers) {
      if (_wcsicmp(k.c_str(), name) == 0) return &v;
    }
    return nullptr;
  }
};

class Response final : public Com<gen::NotImpl_ICoreWebView2WebResourceResponse,
                                  gen::in_chain_ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring reason, const std::wstring& headers)
      : Com("ICoreWebView2WebResourceResponse"),
        content_(Ref<IStream>::share(content)),
        status_(status),
        reason_(std::move(reason)),
        headers_(Ref<ResponseHeaders>::adopt(new ResponseHeaders())) {
    // "Name: value" lines, as the environment takes them.
    size_t at = 0;
    // For "Content-Type: text/html\r\nX-A: b" the first line ends at 23, so `at` moves to 25 to
    // skip the two-character break. The second line has no break after it, so substr takes the
    // rest and the loop stops. Text that ends in a break stops at the loop condition instead.
    while (at < headers.size()) {
      auto end = headers.find(L"\r\n", at);
      auto line = headers.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
      // Only the first colon splits the line, so a value may contain more of them: "X: a:b" gives
      // "a:b". Lines without a colon, blank ones included, are skipped.
      if (auto colon = line.find(L':'); colon != std::wstring::npos) {
        auto value = line.substr(colon + 1);
        // If the value is nothing but spaces the search gives npos, and erase then clears the
        // whole string.
        value.erase(0, value.find_first_not_of(L' '));
        headers_->headers.emplace_back(line.substr(0, colon), value);
      }
      if (end == std::wstring::npos) break;
      at = end + 2;
    }
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override { return content_.copy_to(v); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* v) override {
    content_ = Ref<IStream>::share(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** v) override {
    return headers_.copy_to(v);
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* v) override { return give(v, status_); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int v) override {
    status_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* v) override { return out_string(reason_, v); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR v) override {
    // A std::wstring must not be assigned a null pointer, so null becomes an empty reason.
    reason_ = v ? v : L"";
    return S_OK;
  }

  // The body, read as the engine would read the stream.
  std::string body() {
    std::string out;
    if (!content_) return out;
    LARGE_INTEGER zero{};
    // Rewinds first, because a host that has just written the stream may have left its position at
    // the end. It also lets body() be called again with the same result.
    content_->Seek(zero, STREAM_SEEK_SET, nullptr);
    // One read may return only part of the data, so reading goes on until it gives nothing or
    // fails. A 5000-byte memory stream typically comes as 4096, then 904, then 0.
    char buf[4096];
    ULONG got = 0;
    while (SUCCEEDED(content_->Read(buf, sizeof(buf), &got)) && got > 0) out.append(buf, got);
    return out;
  }
  // A missing header and one with an empty value both come back as an empty string. GetHeader()
  // allocates the text, so it is freed here; CoTaskMemFree accepts the null left by a failed
  // lookup.
  std::wstring header(const wchar_t* name) {
    LPWSTR v = nullptr;
    std::wstring out;
    if (SUCCEEDED(headers_->GetHeader(name, &v)) && v) out = v;
    CoTaskMemFree(v);
    return out;
  }

 private:
  void drop() override {
    content_.reset();
    headers_.reset();
  }
  Ref<IStream> content_;
  int status_;
  std::wstring reason_;
  Ref<ResponseHeaders> headers_;
};

class Request final : public Com<gen::NotImpl_ICoreWebView2WebResourceRequest,
                                 gen::in_chain_ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : Com("ICoreWebView2WebResourceRequest"), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(uri_, v); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* v) override { return out_string(L"GET", v); }

 private:
  std::wstring uri_;
};

class ResourceRequestedArgs final : public Com<gen::NotImpl_ICoreWebView2WebResourceRequestedEventArgs2,
                                               gen::in_chain_ICoreWebView2WebResourceRequestedEventArgs2>,
                                    public Deferrable {
 public:
  explicit ResourceRequestedArgs(std::wstring uri)
      : Com("ICoreWebView2WebResourceRequestedEventArgs"),
        request_(Ref<Request>::adopt(new Request(std::move(uri)))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** v) override {
    return request_.copy_to(v);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** v) override {
    return response.copy_to(v);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* v) override {
    // Held as the interface type, while body() and header() exist only on Response. It stays empty
    // if no handler answers.
    response = Ref<ICoreWebView2WebResourceResponse>::share(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return take_deferral(out); }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* v) override {
    return give(v, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
  }
  HRESULT STDMETHODCALLTYPE
  get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* v) override {
    return give(v, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT);
  }
  Ref<ICoreWebView2WebResourceResponse> response;

 private:
  void drop() override {
    request_.reset();
    response.reset();
  }
  Ref<Request> request_;
};

}  // namespace standin
