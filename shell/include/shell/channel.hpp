#pragma once

// A one-shot channel whose receive time-out runs on an app's clock.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/clock.hpp"
#include "shell/result.hpp"

namespace shell {

inline constexpr const char* kRecvTimeout = "timed out waiting on channel";
inline constexpr const char* kRecvDisconnected = "channel is empty and sending half is closed";

namespace detail {
template <class T>
struct OneShotState {
  explicit OneShotState(std::shared_ptr<Clock> c) : clock(std::move(c)) {}
  std::shared_ptr<Clock> clock;
  std::mutex mu;
  std::optional<T> value;
  std::atomic<bool> filled{false};
  std::atomic<bool> sender_gone{false};
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&& o) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Delivers the value; a second send is ignored.
  void send(T value) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (s_->filled.load()) return;
      s_->value.emplace(std::move(value));
      s_->filled.store(true);
    }
    s_->clock->notify();
  }

 private:
  void close() {
    if (!s_) return;
    s_->sender_gone.store(true);
    s_->clock->notify();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  // Waits for the value at most `timeout` of the clock's time (none: forever).
  // Errors: kRecvTimeout, or kRecvDisconnected when the sender went away
  // without sending.
  Result<T> recv_for(std::optional<Duration> timeout) {
    auto st = s_;
    st->clock->wait_for([st] { return st->filled.load() || st->sender_gone.load(); }, timeout);
    std::lock_guard lock(st->mu);
    if (st->value) {
      T v = std::move(*st->value);
      st->value.reset();
      return v;
    }
    if (st->sender_gone.load()) return Error{kRecvDisconnected};
    return Error{kRecvTimeout};
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot(std::shared_ptr<Clock> clock) {
  auto s = std::make_shared<detail::OneShotState<T>>(std::move(clock));
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// Hands `job` to `post` (which runs it on another thread, typically a UI
// loop) and waits for its result. A job dropped unrun, as when the loop has
// ended, closes the channel and the wait ends with that error.
template <class T, class Post>
Result<T> post_and_wait(std::shared_ptr<Clock> clock, Post&& post, std::function<Result<T>()> job) {
  auto [tx, rx] = one_shot<Result<T>>(std::move(clock));
  auto sender = std::make_shared<OneShotSender<Result<T>>>(std::move(tx));
  Result<void> posted = post([sender, job = std::move(job)] { sender->send(job()); });
  if (!posted) return posted.error_value();
  sender.reset();
  auto answer = rx.recv_for(std::nullopt);
  if (!answer) return answer.error_value();
  return std::move(answer).value();
}

}  // namespace shell
