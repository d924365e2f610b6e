/*
 * Connects the update checks to the release feed. The factory builds an Updater from the app's
 * configuration and wraps it in ReleaseFeed, whose check() result is handed back to
 * download_and_install().
 */
#include "tray/update_facility.hpp"

#include "shell/update/installer_kind.hpp"
#include "shell/update/updater.hpp"

namespace tray {

namespace {

class ReleaseFeed final : public UpdateFacility {
 public:
  ReleaseFeed(shell::App app, shell::update::Updater updater)
      : app_(std::move(app)), updater_(std::move(updater)) {}

  shell::Result<std::optional<OfferedUpdate>> check() override {
    auto found = updater_.check();
    if (!found) return found.error_value();
    // An empty optional is a success meaning no update, distinct from a failed check.
    if (!*found) return std::optional<OfferedUpdate>();
    // The full record travels as a shared void pointer, so callers see just the version.
    auto details = std::make_shared<shell::update::Update>(std::move(**found));
    return std::optional<OfferedUpdate>(OfferedUpdate{details->version, details});
  }

  shell::Result<void> download_and_install(const OfferedUpdate& update,
                                           const std::function<void()>& on_handover) override {
    // The cast is unchecked: `update` must come from this class's own check().
    const auto& details = *std::static_pointer_cast<shell::update::Update>(update.details);
    // No progress is reported anywhere.
    return updater_.download_and_install(
        details, app_, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}, on_handover);
  }

 private:
  shell::App app_;
  shell::update::Updater updater_;
};

}  // namespace

shell::update::Platform running_platform() {
#if defined(_WIN32)
  // Only Windows asks for the installer kind at run time; the other builds name "deb" outright.
  return {"windows", "x86_64", shell::update::program_installer_kind()};
#elif defined(__aarch64__)
  return {"linux", "aarch64", "deb"};
#else
  return {"linux", "x86_64", "deb"};
#endif
}

UpdateFacilityFactory release_feed_facility() {
  return [](const shell::App& app) -> shell::Result<std::unique_ptr<UpdateFacility>> {
    auto args = app.args();
    // Drops the first argument, so {"app", "--start-minimised"} forwards only the switch; an empty
    // list stays empty.
    if (!args.empty()) args.erase(args.begin());
    auto updater = shell::update::Updater::build({.current_version = app.version(),
                                                  .settings = app.context().updater,
                                                  .platform = running_platform(),
                                                  .forwarded_args = std::move(args),
                                                  .package_name = app.context().short_name});
    if (!updater) return updater.error_value();
    return std::unique_ptr<UpdateFacility>(std::make_unique<ReleaseFeed>(app, std::move(updater).value()));
  };
}

}  // namespace tray
