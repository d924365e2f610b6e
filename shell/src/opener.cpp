/*
 * Accepts a URL for opening only if it parses and its scheme is http, https or mailto; otherwise
 * the Error says why.
 */
#include "shell/opener.hpp"

#include "shell/url.hpp"

namespace shell {

Result<void> check_openable(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed) return Error{"not a URL: " + url};
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return Error{"refusing to open a " + scheme + ": address"};
  }
  return success();
}

}  // namespace shell
