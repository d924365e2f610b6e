#include "shell/workers.hpp"

#ifdef _WIN32
#include <windows.h>

#include "shell/windows.hpp"
#else
#include <pthread.h>
#endif

#include <exception>
#include <system_error>

namespace shell {

// ---------------------------------------------------------------- RealClock

namespace {
thread_local bool t_worker = false;
}

void RealClock::mark_worker() {
  t_worker = true;
}

bool RealClock::wait_for(const std::function<bool()>& ready, std::optional<Duration> timeout) {
  std::unique_lock lock(mu_);
  auto done = [&] { return cancelled_ || ready(); };
  if (!timeout) {
    cv_.wait(lock, done);
  } else {
    // In the clock's own time, which advance() moves on.
    auto own = [this] { return std::chrono::steady_clock::now() + Duration(skipped_.load()); };
    const auto end = own() + *timeout;
    while (!done() && own() < end) cv_.wait_until(lock, end - Duration(skipped_.load()));
  }
  bool result = ready();
  if (cancelled_ && !result && t_worker) throw Cancelled{};
  return result;
}

void RealClock::notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void RealClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    skipped_ += d.count();
  }
  cv_.notify_all();
}

void RealClock::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------- WorkerThreads

namespace {

// Names the thread for debuggers, where the system can.
void name_thread(const std::string& name) {
  if (name.empty()) return;
#ifdef _WIN32
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(GetCurrentThread(), windows::widen(name).c_str());
#else
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace

Result<void> WorkerThreads::spawn(std::string name, std::function<void()> body, Report report) {
  std::vector<Worker> finished;
  auto started = start(std::move(name), std::move(body), std::move(report), finished);
  // Joined outside the lock, which each thread takes on its way out.
  for (auto& w : finished) w.thread.join();
  return started;
}

// The threads that have ended are moved to `finished`, to be joined once the
// lock is released.
Result<void> WorkerThreads::start(std::string name, std::function<void()> body, Report report,
                                  std::vector<Worker>& finished) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed) return Error{"the app has ended"};
  // Threads that have ended leave the list as the next one starts, so that a
  // program that runs for weeks keeps only the stacks of running threads.
  for (auto it = s.threads.begin(); it != s.threads.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = s.threads.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([state = state_, name, done, body = std::move(body), report = std::move(report)] {
      name_thread(name);
      RealClock::mark_worker();
      try {
        body();
      } catch (const Cancelled&) {
        // The app ended while this thread waited.
      } catch (const std::exception& e) {
        report("[shell] thread " + name + " failed: " + e.what());
      } catch (...) {
        report("[shell] thread " + name + " failed");
      }
      done->store(true);
      { std::lock_guard l(state->mu); }
      state->cv.notify_all();
    });
    s.threads.push_back({std::move(t), done});
  } catch (const std::system_error& e) {
    return Error{e.what()};
  }
  return success();
}

void WorkerThreads::end(std::chrono::milliseconds grace) {
  auto& s = *state_;
  std::vector<Worker> threads;
  {
    std::unique_lock lock(s.mu);
    s.closed = true;
    s.cv.wait_for(lock, grace, [&] {
      for (const auto& w : s.threads) {
        if (!w.done->load()) return false;
      }
      return true;
    });
    threads.swap(s.threads);
  }
  for (auto& w : threads) {
    if (w.done->load()) {
      w.thread.join();
    } else {
      w.thread.detach();
    }
  }
}

}  // namespace shell
