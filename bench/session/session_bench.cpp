// Cost of the session capture: turning the web view's cookies into records,
// fingerprinting them and deciding whether to write; and a whole poll pass
// over an unchanged set, which must stay well under 1 ms of CPU and not write.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "ostrum/session/capture.hpp"
#include "ostrum/session/cookie_file.hpp"
#include "test_app.hpp"

namespace {

using namespace std::chrono_literals;

const shell::TimePoint kNow = shell::TimePoint(std::chrono::seconds(1797249600));

// What the engine reports for a signed-in user: mostly the service's own
// cookies, some of other sites, session and dated ones.
std::vector<shell::Cookie> engine_cookies(std::int64_t count) {
  static constexpr const char* kDomains[] = {".ostrum.com", "www.ostrum.com", ".veltro.com", ".example.org"};
  std::vector<shell::Cookie> out;
  for (std::int64_t i = 0; i < count; ++i) {
    shell::Cookie c;
    c.name = i == 0 ? "X-VELTRO-WEBAUTH-TOKEN" : "cookie-" + std::to_string(i);
    c.value = std::string(64, static_cast<char>('a' + i % 26)) + std::to_string(i);
    c.domain.emplace(i == 0 ? ".ostrum.com" : kDomains[i % 4]);
    c.path.emplace("/");  // emplace: g++ 12 -O2 warns falsely (-Wrestrict) on assigning a literal
    if (i % 2 == 0) c.expires = kNow + std::chrono::hours(24 * (1 + i % 30));
    c.secure = true;
    c.http_only = i % 3 == 0;
    out.push_back(std::move(c));
  }
  return out;
}

bool signed_in(const std::vector<ostrum::StoredCookie>& records) {
  for (const auto& r : records) {
    if (ostrum::is_auth_cookie_name(r.name)) return true;
  }
  return false;
}

// One capture's CPU work without the engine and the file: convert, the rule
// that keeps a signed-in file, fingerprint and the decision (unchanged here).
void BM_CaptureAndDecide(benchmark::State& state) {
  const auto cookies = engine_cookies(state.range(0));
  const auto stored = ostrum::convert_cookies(cookies, kNow);
  ostrum::FingerprintLock last_written;
  last_written.seed(ostrum::cookie_fingerprint(stored));
  std::int64_t writes = 0;
  for (auto _ : state) {
    auto fresh = ostrum::convert_cookies(cookies, kNow);
    if (signed_in(stored) && !signed_in(fresh)) continue;
    auto outcome = last_written.replace_if_different(ostrum::cookie_fingerprint(fresh));
    if (!outcome || *outcome == ostrum::FingerprintLock::Outcome::changed) ++writes;
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["records"] = static_cast<double>(stored.size());
  state.counters["writes"] = static_cast<double>(writes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CaptureAndDecide)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

struct FileId {
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const FileId& o) const {
    return inode == o.inode && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileId file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim};
}

// The whole program with `count` cookies in the web view, saved once by the poll.
struct SignedInApp {
  explicit SignedInApp(std::int64_t count) {
    app.desktop().run_for(50ms);
    page = app.desktop().window("main")->sim_webview();
    for (auto& c : engine_cookies(count)) page->put_cookie(c);
    app.desktop().run_for(5s);
    path = app.data_dir() / "cookies.json";
  }
  ~SignedInApp() { app.quit_by_desktop_and_wait(); }

  veltro::test::TestApp app;
  std::shared_ptr<shell::headless::SimWebView> page;
  std::filesystem::path path;
};

void report_writes(benchmark::State& state, const SignedInApp& s, const FileId& before) {
  const bool written = !(file_id(s.path) == before);
  state.counters["writes"] = written ? 1 : 0;
  if (written) state.SkipWithError("the unchanged set was written");
}

// A poll pass's work (persist_session): the listing through the UI thread,
// reading and parsing cookies.json, capture and decision. CPU of all threads.
void BM_PollPassUnchanged(benchmark::State& state) {
  SignedInApp s(state.range(0));
  if (!ostrum::load_stored_cookies(s.path)) {
    state.SkipWithError("the poll did not save the cookies");
    return;
  }
  const FileId before = file_id(s.path);
  auto app = s.app.app();
  for (auto _ : state) {
    if (auto r = ostrum::persist_session(app, *s.page); !r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
  }
  report_writes(state, s, before);
}
BENCHMARK(BM_PollPassUnchanged)->Arg(100)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The same through the real poll worker, woken by 5 s of fake time; includes
// the fake clock's own bookkeeping, so it is an upper bound.
void BM_PollWorkerWakeUnchanged(benchmark::State& state) {
  SignedInApp s(state.range(0));
  const FileId before = file_id(s.path);
  for (auto _ : state) s.app.desktop().run_for(5s);
  report_writes(state, s, before);
}
BENCHMARK(BM_PollWorkerWakeUnchanged)->Arg(100)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
