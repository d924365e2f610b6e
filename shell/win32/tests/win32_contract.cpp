// The backend contract on the Win32 desktop.

#include "win32_harness.hpp"

namespace shell::conformance {
namespace {

INSTANTIATE_TEST_SUITE_P(Win32, BackendContract,
                         ::testing::Values(HarnessFactory{
                             "Win32", [] { return std::make_unique<win32::testing::Win32Harness>(); }}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace shell::conformance
