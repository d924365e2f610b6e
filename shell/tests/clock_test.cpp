// Time and one-shot channels on the fake clock of the headless desktop.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "shell/channel.hpp"
#include "test_app.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using testing::Record;
using testing::start_app;
using Lines = std::vector<std::string>;

// Fake time since the desktop started, in whole milliseconds.
std::string elapsed(headless::Desktop& desktop, App& app) {
  auto d = app.clock()->now() - desktop.options().start_time;
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

TEST(OneShot, DroppedSenderClosesTheChannel) {
  auto [tx, rx] = one_shot<int>(make_system_clock());
  { auto gone = std::move(tx); }
  auto r = rx.recv_for(5s);  // only waits if the close went unnoticed
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRecvDisconnected);
}

TEST(OneShot, ReplacingASenderClosesItsChannel) {
  auto clock = make_system_clock();
  auto [tx1, rx1] = one_shot<int>(clock);
  auto [tx2, rx2] = one_shot<int>(clock);
  // The assignment drops the sender that tx1 held, which closes the first channel. From here tx1
  // feeds the second channel, so the 2 arrives at rx2 while rx1 reports the disconnect.
  tx1 = std::move(tx2);
  tx1.send(2);
  EXPECT_EQ(rx1.recv_for(5s).error(), kRecvDisconnected);
  EXPECT_EQ(rx2.recv_for(5s).value_or(0), 2);
}

TEST(OneShot, FirstValueSurvivesTheSender) {
  auto [tx, rx] = one_shot<int>(make_system_clock());
  tx.send(1);
  // The second send must not replace the first value, and dropping the sender afterwards must not
  // discard it: the receiver still gets 1.
  tx.send(2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_for(5s).value_or(0), 1);
}

// One row of the receive test. The outcome is the exact line the receiver records: the value or
// the error text, then the fake time at which it came.
struct RecvCase {
  const char* name;
  enum class Sender { keeps, sends, drops } sender;  // what the sender does after 5 s
  std::string outcome;
};

class OneShotOnFakeClock : public ::testing::TestWithParam<RecvCase> {};

TEST_P(OneShotOnFakeClock, ReceiveWaitsInFakeTime) {
  const auto& c = GetParam();
  headless::Desktop desktop;
  auto record = std::make_shared<Record>();
  App handle =
      start_app(desktop, {.setup = [&desktop, record, sender = c.sender](App& app) -> Result<void> {
                  auto channel = one_shot<int>(app.clock());
                  // The box lets the sender thread's closure share a sender that is moved, not
                  // copied. Setup's own reference goes when setup returns, so the reset in the
                  // drop case releases the last one and closes the channel.
                  auto tx_box = std::make_shared<OneShotSender<int>>(std::move(channel.first));
                  auto rx = channel.second;
                  auto r = app.spawn("receiver", [&desktop, app, record, rx]() mutable {
                    auto got = rx.recv_for(20s);
                    record->add((got ? std::to_string(*got) : got.error()) + " at " + elapsed(desktop, app));
                  });
                  if (!r) return r;
                  return app.spawn("sender", [app, tx_box, sender]() mutable {
                    app.clock()->sleep_for(5s);
                    if (sender == RecvCase::Sender::sends) tx_box->send(7);
                    if (sender == RecvCase::Sender::drops) tx_box.reset();
                    // Staying alive keeps the sender from being dropped as the thread ends.
                    // Without this the silent case would see a disconnect at 5 s instead of its
                    // time-out at 20 s.
                    app.clock()->sleep_for(1h);
                  });
                }});
  desktop.settle();
  // This stops 1 ms before the sender acts at 5000 ms, so an answer here would be early. The hour
  // that follows takes in both the 5 s action and the 20 s time-out.
  desktop.run_for(4999ms);
  EXPECT_EQ(record->lines(), Lines{}) << "answered before its time";
  desktop.run_for(1h);
  EXPECT_EQ(record->lines(), Lines{c.outcome});
  handle.exit(0);
  EXPECT_EQ(desktop.wait_exit(), 0);
}

// The receiver starts waiting at 0 ms, so a silent sender gives the time-out at 20000 ms, while a
// send or a drop ends the wait at 5000 ms.
INSTANTIATE_TEST_SUITE_P(Cases, OneShotOnFakeClock,
                         ::testing::Values(RecvCase{"SenderSilent", RecvCase::Sender::keeps,
                                                    std::string(kRecvTimeout) + " at 20000ms"},
                                           RecvCase{"SenderSends", RecvCase::Sender::sends, "7 at 5000ms"},
                                           RecvCase{"SenderDropped", RecvCase::Sender::drops,
                                                    std::string(kRecvDisconnected) + " at 5000ms"}),
                         testing::CaseName{});

TEST(FakeClock, RunForWakesSleepersInDeadlineOrderAndStopsAtTheTarget) {
  headless::Desktop desktop;
  auto record = std::make_shared<Record>();
  App handle = start_app(desktop, {.setup = [&desktop, record](App& app) -> Result<void> {
                           // The start order differs from the deadline order, so the recorded
                           // order 1, 2, 3 has to come from the clock and not from the order of
                           // spawning.
                           for (int seconds : {3, 1, 10, 2}) {
                             auto r = app.spawn("sleeper", [&desktop, app, record, seconds]() mutable {
                               app.clock()->sleep_for(std::chrono::seconds(seconds));
                               record->add(std::to_string(seconds) + "s woke at " + elapsed(desktop, app));
                             });
                             if (!r) return r;
                           }
                           return success();
                         }});
  desktop.run_for(5s);
  EXPECT_EQ(record->lines(), (Lines{"1s woke at 1000ms", "2s woke at 2000ms", "3s woke at 3000ms"}));
  EXPECT_EQ(desktop.clock().now(), desktop.options().start_time + 5s);

  // A deadline beyond the target is left for later, and met exactly.
  desktop.run_for(4999ms);
  // Fake time is now 5000 + 4999 = 9999 ms, so the 10 s sleeper must still wait; the next
  // millisecond reaches its deadline.
  EXPECT_EQ(record->lines().size(), 3u);
  desktop.run_for(1ms);
  EXPECT_EQ(record->lines().back(), "10s woke at 10000ms");
  EXPECT_EQ(desktop.clock().now(), desktop.options().start_time + 10s);
  handle.exit(0);
  EXPECT_EQ(desktop.wait_exit(), 0);
}

TEST(FakeClock, ExitCancelsAWorkerSleepingForADay) {
  headless::Desktop desktop;
  auto record = std::make_shared<Record>();
  App handle = start_app(desktop, {.setup = [record](App& app) -> Result<void> {
                           return app.spawn("updater", [app, record] {
                             app.clock()->sleep_for(24h);
                             record->add("woke");
                           });
                         }});
  desktop.settle();
  // Real time is measured here, because the exit has to interrupt the sleep promptly instead of
  // waiting it out.
  auto before = std::chrono::steady_clock::now();
  handle.exit(0);
  EXPECT_EQ(desktop.wait_exit(2s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // No "woke" line means that sleep_for did not return normally. The cancelled worker must not
  // count as a failed thread either, and fake time must not have moved.
  EXPECT_EQ(record->lines(), Lines{});
  EXPECT_EQ(desktop.thread_failures(), Lines{});
  EXPECT_EQ(desktop.clock().now(), desktop.options().start_time);
}

}  // namespace
}  // namespace shell
