#pragma once

// What the desktop backends may hand to the default handler.

#include <string>

#include "shell/result.hpp"

namespace shell {

// Only what a browser or a mail program opens; never a local file or an
// arbitrary program's scheme on a page's say-so.
Result<void> check_openable(const std::string& url);

// A mail link with only what addresses and writes a message: the address
// and the to, cc, bcc, subject and body fields. A mail program that honours
// "attach" (or other header fields) would otherwise take whatever file a
// page names. Anything else comes back as it is.
std::string plain_mail_link(const std::string& url);

}  // namespace shell
