// The backend contract on GTK + WebKitGTK, against pages of a local server.

#include "gtk_harness.hpp"

namespace shell::conformance {
namespace {

INSTANTIATE_TEST_SUITE_P(Gtk, BackendContract,
                         ::testing::Values(HarnessFactory{"Gtk",
                                                          [] { return std::make_unique<GtkHarness>(); }}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace shell::conformance
