// Crash-test helper: persists numbered cookie sets to one file, one after the
// other, until it is killed.
//   cookie_writer <path> <first set number>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "reliability_support.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <path> <first set number>\n", argv[0]);
    return 64;
  }
  const std::filesystem::path path = argv[1];
  std::uint64_t k = std::strtoull(argv[2], nullptr, 10);
  for (;; ++k) {
    if (auto r = ostrum::write_stored_cookies(path, reliability::numbered_set(k)); !r) {
      std::fprintf(stderr, "write %llu: %s\n", static_cast<unsigned long long>(k), r.error().c_str());
      return 1;
    }
  }
}
