// A download's name comes from the page or its URL. Input: "<URL>\n<proposed
// destination>" (the destination may hold any bytes). Whatever they are, the
// chosen path must be a plain, free name directly inside the Downloads folder
// that a file system can hold. The folder starts with a few files, so that
// the numbered names are tried too.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "ostrum/downloads.hpp"
#include "shell/app.hpp"
#include "shell/headless/desktop.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr const char* kPresent[] = {
    "report.pdf", "report (1).pdf", "download", "download (1)", ".profile", "archive.tar.gz", "name.",
};

struct World {
  fs::path root;
  shell::headless::Desktop* desktop = nullptr;  // never destroyed: its threads outlive the runs
  std::set<std::string> initial;

  fs::path downloads() const { return desktop->downloads_dir(); }
};

World* g_world = nullptr;

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().native());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "vt-download-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  g_world = new World;
  g_world->root = pattern;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(g_world->root, ignored);
  });

  shell::headless::Options options;
  options.root = g_world->root;
  auto* desktop = new shell::headless::Desktop(options);
  g_world->desktop = desktop;
  desktop->start([desktop]() -> int {
    shell::AppContext context;
    context.product_name = "Veltro Tessera";
    context.version = "0.0.0";
    context.identifier = "com.veltro.tessera.fuzz";
    auto built = shell::Builder(desktop->backend())
                     .setup([](shell::App&) -> shell::Result<void> { return shell::success(); })
                     .build(context);
    if (!built) return 70;
    return built->run([](shell::App&, shell::RunEvent&) {});
  });

  const fs::path downloads = g_world->downloads();
  fs::create_directories(downloads);
  for (const char* name : kPresent) std::ofstream(downloads / name) << "old";
  // A dangling link is taken too: writing through it would land elsewhere.
  fs::create_symlink(g_world->root / "nowhere", downloads / "gone.txt");
  g_world->initial = listing(downloads);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string url(input.substr(0, newline));
  const std::string proposed(newline == std::string_view::npos ? std::string_view()
                                                               : input.substr(newline + 1));

  const shell::App app = g_world->desktop->app();
  const fs::path downloads = g_world->downloads();
  const fs::path chosen = ostrum::choose_download_path(app, url, fs::path(proposed));

  check(chosen.parent_path() == downloads);
  const std::string name = chosen.filename().native();
  check(!name.empty() && name != "." && name != "..");
  check(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);
  check(name.size() <= 244);
  // Free, and nothing in the folder was touched.
  std::error_code ec;
  check(fs::symlink_status(chosen, ec).type() == fs::file_type::not_found);
  check(listing(downloads) == g_world->initial);

  ostrum::notify_download_finished(app, "Veltro Tessera", fs::path(proposed), size % 2 == 0);
  return 0;
}
