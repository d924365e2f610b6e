#pragma once

// What the desktop backends may hand to the default handler.

#include <string>

#include "shell/result.hpp"

namespace shell {

// Only what a browser or a mail program opens; never a local file or an
// arbitrary program's scheme on a page's say-so.
Result<void> check_openable(const std::string& url);

}  // namespace shell
