// The UI queue every backend runs its posted jobs through.

#include "shell/ui_queue.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace shell {
namespace {

// A loop that counts the turns it is asked for and told to drop.
struct CountingLoop {
  int wakes = 0;
  int sleeps = 0;
  void open(UiQueue& queue) {
    queue.open(
        [this]() -> Result<void> {
          ++wakes;
          return success();
        },
        [this] { ++sleeps; });
  }
};

TEST(UiQueue, OneTurnAtATimeWhileJobsWaitAndAnotherForJobsAfterIt) {
  UiQueue queue;
  CountingLoop loop;
  EXPECT_EQ(queue.post([] {}).error(), kLoopNotRunning) << "not yet open";
  loop.open(queue);

  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.post([&ran, i] { ran.push_back(i); }));
  EXPECT_EQ(loop.wakes, 1) << "one turn is due, however many jobs wait";
  EXPECT_TRUE(queue.run_next({}));
  EXPECT_TRUE(queue.run_next({}));
  EXPECT_EQ(loop.sleeps, 0);
  EXPECT_FALSE(queue.run_next({})) << "the last job: no turn is owed";
  EXPECT_EQ(loop.sleeps, 1);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));

  // A job that posts another: the queue slept before it ran, so the new job
  // asks for a turn of its own.
  ASSERT_TRUE(queue.post([&] { ASSERT_TRUE(queue.post([&ran] { ran.push_back(9); })); }));
  EXPECT_EQ(loop.wakes, 2);
  EXPECT_FALSE(queue.run_next({}));
  EXPECT_EQ(loop.wakes, 3);
  EXPECT_FALSE(queue.run_next({}));
  EXPECT_EQ(ran.back(), 9);
  EXPECT_FALSE(queue.run_next({})) << "a spurious turn runs nothing";
}

TEST(UiQueue, ClosingHandsBackTheJobsNotRunAndRefusesMore) {
  UiQueue queue;
  CountingLoop loop;
  loop.open(queue);
  ASSERT_TRUE(queue.post([] {}));
  ASSERT_TRUE(queue.post([] {}));
  EXPECT_EQ(queue.close().size(), 2u);
  EXPECT_EQ(loop.sleeps, 1) << "the turn due is dropped";
  EXPECT_EQ(queue.post([] {}).error(), kLoopNotRunning);
  EXPECT_FALSE(queue.run_next({}));
}

TEST(UiQueue, ALoopThatCannotBeWokenRefusesTheJob) {
  UiQueue queue;
  bool fail = true;
  queue.open([&]() -> Result<void> {
    if (fail) return Error{"PostMessageW: access denied"};
    return success();
  });
  EXPECT_EQ(queue.post([] {}).error(), "PostMessageW: access denied");
  EXPECT_FALSE(queue.waiting()) << "the refused job is not kept";
  fail = false;
  EXPECT_TRUE(queue.post([] {})) << "the next post asks for a turn again";
  EXPECT_TRUE(queue.waiting());
}

TEST(UiQueue, AJobThatThrowsIsReportedAndTheNextStillRuns) {
  UiQueue queue;
  CountingLoop loop;
  loop.open(queue);
  bool second = false;
  ASSERT_TRUE(queue.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(queue.post([&] { second = true; }));
  std::vector<std::string> reports;
  auto report = [&](std::string_view line) { reports.emplace_back(line); };
  EXPECT_TRUE(queue.run_next(report));
  EXPECT_FALSE(queue.run_next(report));
  EXPECT_EQ(reports, (std::vector<std::string>{"[shell] a job on the UI thread failed: boom"}));
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace shell
