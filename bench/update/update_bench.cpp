// Download and verification of a large artifact, beside the minisign tool.
//
//   update_bench [size in MiB, default 256] [repetitions, default 3]
//
// A child process makes the artifact and its signatures (minisign -S, prehashed
// and legacy) and serves it over HTTPS on 127.0.0.1, so that this process's
// peak memory (VmHWM) is the client's alone. Figures:
//   - download + verify through Updater::download_verified ("ED" and "Ed"):
//     wall time, time from the last byte to verified, peak memory;
//   - verification of bytes in memory (verify_minisign) against
//     `minisign -V` on the same file, best of the repetitions, and their ratio.

#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "local_server.hpp"
#include "shell/update/minisign.hpp"
#include "shell/update/updater.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace shell::update;

double ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// "VmHWM" or "VmRSS" of this process, in MiB.
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

struct Served {
  std::uint16_t port = 0;
  fs::path artifact, pub, sig_ed, sig_legacy, ca;
};

// The child: makes the fixtures, serves them, and lives until `control` closes.
[[noreturn]] void serve_child(std::size_t size, int report, int control) {
  using namespace shell::update::testing;
  if (sodium_init() < 0) std::exit(2);
  std::string bytes(size, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  bytes[0] = 'M';
  bytes[1] = 'Z';
  const fs::path dir = fresh_dir("bench");
  Served s{0, dir / "artifact.exe", signing_key().pub, dir / "ed.minisig", dir / "legacy.minisig", pki().ca};
  write_file(s.artifact, bytes);
  const std::string sign = "minisign -S -s '" + signing_key().sec.string() + "' -m '" + s.artifact.string() +
                           "' -t '" + release_comment("veltro-tessera", "2.0.7", "artifact.exe") + "'";
  run(sign + " -x '" + s.sig_ed.string() + "'");
  run(sign + " -l -x '" + s.sig_legacy.string() + "'");
  {
    LocalServer server(pki().good);
    Reply reply;
    reply.body = std::make_shared<const std::string>(std::move(bytes));
    server.serve("/artifact.exe", reply);
    std::ostringstream out;
    out << server.port() << "\n"
        << s.artifact.string() << "\n"
        << s.pub.string() << "\n"
        << s.sig_ed.string() << "\n"
        << s.sig_legacy.string() << "\n"
        << s.ca.string() << "\n";
    const std::string text = out.str();
    if (write(report, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(3);
    close(report);
    char c;
    while (read(control, &c, 1) > 0) {
    }
  }
  std::exit(0);  // runs the fixtures' clean-up
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Wall time of `minisign -V` on the served file, or a negative number when it fails.
double time_minisign(const Served& s, const fs::path& sig) {
  std::vector<std::string> args = {"minisign",          "-V", "-q",        "-p", s.pub.string(), "-m",
                                   s.artifact.string(), "-x", sig.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "minisign", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = ms_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::size_t size = mib << 20;

  // Fork before this process starts any thread.
  int report[2], control[2];
  if (pipe(report) != 0 || pipe(control) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(report[0]);
    close(control[1]);
    serve_child(size, report[1], control[0]);
  }
  close(report[1]);
  close(control[0]);
  std::string info;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) info.append(buf, static_cast<std::size_t>(n));
  close(report[0]);
  std::istringstream lines(info);
  Served s;
  std::string port, artifact, pub, sig_ed, sig_legacy, ca;
  if (!std::getline(lines, port) || !std::getline(lines, artifact) || !std::getline(lines, pub) ||
      !std::getline(lines, sig_ed) || !std::getline(lines, sig_legacy) || !std::getline(lines, ca)) {
    std::cerr << "the serving child failed\n";
    return 1;
  }
  s = {static_cast<std::uint16_t>(std::stoi(port)), artifact, pub, sig_ed, sig_legacy, ca};
  const std::string url = "https://127.0.0.1:" + port + "/artifact.exe";
  const std::string pubkey = shell::update::testing::base64(read_all(s.pub));
  const std::string signature_ed = shell::update::testing::base64(read_all(s.sig_ed));
  const std::string signature_legacy = shell::update::testing::base64(read_all(s.sig_legacy));

  Options options;
  options.current_version = "2.0.6";
  options.settings.endpoints = {"https://127.0.0.1:" + port + "/latest.json"};
  options.settings.pubkey = pubkey;
  options.platform = {"windows", "x86_64", "nsis"};
  options.package_name = "veltro-tessera";
  options.test_ca_file = s.ca;
  auto updater = Updater::build(options);
  if (!updater) {
    std::cerr << updater.error() << "\n";
    return 1;
  }

  const double hwm_before = status_mib("VmHWM");
  std::printf("artifact: %zu MiB, HTTPS on 127.0.0.1, best of %d where repeated\n\n", mib, runs);

  // Download + verify. The first run sets the peak memory figure.
  double peak_after_download = 0;
  std::string bytes;
  for (const auto& [label, signature] :
       {std::pair{"ED (prehashed)", signature_ed}, {"Ed (legacy)", signature_legacy}}) {
    Clock::time_point last_byte{};
    const auto start = Clock::now();
    auto verified = updater->download_verified(Update{"2.0.7", url, signature, {}}, {},
                                               [&] { last_byte = Clock::now(); });
    const auto end = Clock::now();
    if (!verified) {
      std::cerr << label << ": " << verified.error() << "\n";
      return 1;
    }
    if (peak_after_download == 0) peak_after_download = status_mib("VmHWM");
    std::printf("download+verify %-15s %8.1f ms  (%6.0f MiB/s)   last byte -> verified %7.2f ms\n", label,
                ms_since(start, end), static_cast<double>(mib) / (ms_since(start, end) / 1000.0),
                ms_since(last_byte, end));
    bytes = std::move(*verified);
  }
  std::printf(
      "peak memory (VmHWM): %.1f MiB before, %.1f MiB after download+verify; artifact + 64 MiB = %zu MiB\n\n",
      hwm_before, peak_after_download, mib + 64);

  // Bytes in memory against the reference tool on the same file.
  for (const auto& [label, signature, sig_file] : {std::tuple{"ED (prehashed)", signature_ed, s.sig_ed},
                                                   {"Ed (legacy)", signature_legacy, s.sig_legacy}}) {
    const double ours = best_of(runs, [&] {
      const auto start = Clock::now();
      if (!verify_minisign(pubkey, signature, bytes)) std::abort();
      return ms_since(start);
    });
    const double reference = best_of(runs, [&] { return time_minisign(s, sig_file); });
    if (reference < 0) {
      std::printf("verify %-15s in memory %8.1f ms; minisign -V failed\n", label, ours);
      continue;
    }
    std::printf("verify %-15s in memory %8.1f ms (%6.0f MiB/s)   minisign -V %8.1f ms   ratio %.2f\n", label,
                ours, static_cast<double>(mib) / (ours / 1000.0), reference, ours / reference);
  }

  close(control[1]);
  waitpid(child, nullptr, 0);
  return 0;
}
