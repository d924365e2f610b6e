#pragma once

// The update checks' facility on the real release feed.

#include "shell/update/feed.hpp"
#include "tray/updater.hpp"

namespace tray {

// This build's identity towards the release feed.
shell::update::Platform running_platform();

// Builds a shell::update::Updater from the app's configuration for each check.
UpdateFacilityFactory release_feed_facility();

}  // namespace tray
