// install-update: the privileged half of the program's update on Linux, run
// as root by pkexec (see shell/update/package_helper.hpp). It trusts the key
// built into it, never one it is given.

#include <iostream>
#include <string>
#include <vector>

#include "shell/update/package_helper.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto request = shell::update::parse_helper_args(args);
  if (!request) {
    std::cerr << request.error() << "\n";
    return 2;
  }
  const shell::update::HelperConfig config{
      .package = VT_HELPER_PACKAGE,
      .pubkey = VT_HELPER_PUBKEY,
      // Only root writes /var/cache; the folder inside is made root's alone.
      .staging_parent = "/var/cache/" VT_HELPER_PACKAGE,
  };
  auto status = shell::update::install_verified_package(*request, config);
  if (!status) {
    // The program shows the last line.
    std::cerr << status.error() << "\n";
    return 3;
  }
  return *status;
}
