#pragma once

// At start-up: the stored cookies go into the fresh web view, the sign-in is
// checked, and only then does the window open the service.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "ostrum/session/cookie_file.hpp"
#include "shell/app.hpp"
#include "shell/result.hpp"
#include "shell/url.hpp"
#include "shell/window.hpp"

namespace ostrum {

// One before each attempt.
inline constexpr std::array<std::chrono::milliseconds, 10> kRestoreDelays = {
    std::chrono::milliseconds(50),   std::chrono::milliseconds(100),  std::chrono::milliseconds(200),
    std::chrono::milliseconds(400),  std::chrono::milliseconds(800),  std::chrono::milliseconds(1600),
    std::chrono::milliseconds(3200), std::chrono::milliseconds(5000), std::chrono::milliseconds(8000),
    std::chrono::milliseconds(12000)};
inline constexpr auto kPauseAfterRestore = std::chrono::milliseconds(300);
inline constexpr auto kApplyWait = std::chrono::seconds(20);

// Restored (true), nothing to restore (false), or why it failed. Worker-only.
shell::Result<bool> restore_session(const shell::App& app, const std::shared_ptr<shell::Window>& window);

// Number applied. Worker-only: one job on the UI thread, waited for 20 s.
shell::Result<std::size_t> apply_cookies_to_webview(const shell::App& app,
                                                    const std::shared_ptr<shell::Window>& window,
                                                    std::vector<StoredCookie> cookies);

// Restores, navigates the window to `app_url`, then starts the poll.
shell::Result<void> start_restore_worker(const shell::App& app, std::shared_ptr<shell::Window> window,
                                         shell::Url app_url);

}  // namespace ostrum
