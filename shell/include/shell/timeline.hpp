#pragma once

// Start-up marks, for finding where the first second goes: with VT_TIMELINE
// set in the environment, each mark is one line on standard error,
// "[timeline] <ms> <what>", in milliseconds of the monotonic clock (the one
// a benchmark reads beside it). Without it, a mark costs one branch.

#include <string_view>

namespace shell {

void timeline_mark(std::string_view what);

}  // namespace shell
