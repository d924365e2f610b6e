#pragma once

// Runs a function on a new thread with a given stack size and waits for it.

#include <cstddef>
#include <functional>

#include "shell/result.hpp"

namespace shell {

// Fails (without running `body`) when the thread cannot be created.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace shell
