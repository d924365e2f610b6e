#pragma once

// An absolute URL as a small value type. Parsing is GLib's RFC 3986 parser
// (GUri), which also takes the opaque forms pages use (about:blank, mailto:);
// percent-encoding is kept as written.

#include <optional>
#include <string>
#include <string_view>

namespace shell {

class Url {
 public:
  // None when the text is not an absolute URL, or when a web scheme
  // (http, https, ws, wss, ftp) has no usable host.
  static std::optional<Url> parse(std::string_view text);

  const std::string& str() const { return text_; }
  const std::string& scheme() const { return scheme_; }             // lower case
  const std::optional<std::string>& host() const { return host_; }  // as written
  std::optional<int> port() const { return port_; }
  const std::string& path() const { return path_; }  // as serialised
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // A copy with the host replaced; none when the URL cannot carry that host
  // (no host part, or a host that is not a plain host name).
  std::optional<Url> with_host(std::string_view host) const;
  // A copy with the path (as serialised) replaced and query and fragment
  // dropped; none when the text cannot be that URL's path ("?" or "#" in
  // it, or not starting with "/" after a host).
  std::optional<Url> with_path(std::string_view path) const;

  bool operator==(const Url& o) const { return text_ == o.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::optional<std::string> userinfo_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace shell
