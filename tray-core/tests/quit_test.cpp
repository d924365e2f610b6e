// The quit sequence: the before-quit hook, its limits, and the exit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tray_app.hpp"

namespace tray {
namespace {

using namespace std::chrono_literals;

// The app with a before-quit hook that takes `save` on the app's clock and
// counts its runs.
struct SavingApp {
  explicit SavingApp(std::chrono::nanoseconds save)
      : app({.hook = [this, save] {
          ++runs;
          app.app().clock()->sleep_for(save);
        }}) {}

  std::atomic<int> runs{0};
  TrayApp app;
};

TEST(Quit, WaitsForTheHookThenRemovesWindowAndIconAndExitsWithZero) {
  SavingApp saving(1s);
  auto& app = saving.app;
  ASSERT_TRUE(app.tray()->choose("quit"));
  app.desktop().run_for(999ms);
  EXPECT_FALSE(app.desktop().window("main")->state().destroyed);
  app.desktop().run_for(1ms);
  EXPECT_EQ(app.desktop().wait_exit(), 0);
  EXPECT_TRUE(app.desktop().window("main")->state().destroyed);
  EXPECT_FALSE(app.tray()->visible());
  EXPECT_EQ(saving.runs.load(), 1);
}

TEST(Quit, ChosenTwiceRunsTheHookOnce) {
  SavingApp saving(1s);
  auto& app = saving.app;
  ASSERT_TRUE(app.tray()->choose("quit"));
  ASSERT_TRUE(app.tray()->choose("quit"));  // finds the slot empty and waits for the first save
  app.desktop().run_for(1s);
  EXPECT_EQ(app.desktop().wait_exit(), 0);
  EXPECT_EQ(saving.runs.load(), 1);
}

// A second Quit waits for the first one's save, within the first one's bound.
TEST(Quit, ASecondQuitWaitsForTheSaveTheFirstStarted) {
  using namespace std::chrono;
  const struct {
    const char* name;
    nanoseconds hook;         // how long the save takes
    nanoseconds second_quit;  // after the first
    nanoseconds exit;         // after the first
  } cases[] = {
      {"the save ends first", 1s, 0s, 1s},
      {"the first quit's bound ends first", 1000h, 2s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavingApp saving(c.hook);
    auto& app = saving.app;
    ASSERT_TRUE(app.tray()->choose("quit"));
    app.desktop().run_for(c.second_quit);
    ASSERT_TRUE(app.tray()->choose("quit"));
    app.desktop().run_for(c.exit - c.second_quit - 1ms);
    EXPECT_TRUE(app.desktop().running());
    EXPECT_FALSE(app.desktop().window("main")->state().destroyed);
    app.desktop().run_for(1ms);
    EXPECT_EQ(app.desktop().wait_exit(), 0);
    EXPECT_EQ(saving.runs.load(), 1);
  }
}

TEST(Quit, AHookThatNeverReturnsHoldsTheExitFiveSeconds) {
  SavingApp saving(1000h);
  auto& app = saving.app;
  ASSERT_TRUE(app.tray()->choose("quit"));
  app.desktop().run_for(4999ms);
  EXPECT_TRUE(app.desktop().running());
  app.desktop().run_for(1ms);
  EXPECT_EQ(app.desktop().wait_exit(), 0);
}

TEST(Quit, AFailingHookLetsTheExitGoAtOnce) {
  TrayApp app({.hook = [] { throw std::runtime_error("disk on fire"); }});
  ASSERT_TRUE(app.tray()->choose("quit"));
  app.desktop().settle();
  EXPECT_EQ(app.desktop().wait_exit(), 0);
  EXPECT_EQ(app.desktop().thread_failures(), std::vector<std::string>{});
}

TEST(Quit, OnceQuittingTheCloseButtonClosesTheWindow) {
  SavingApp saving(1s);
  auto& app = saving.app;
  EXPECT_FALSE(app.desktop().window("main")->request_close());  // hidden instead
  ASSERT_TRUE(app.tray()->choose("quit"));
  EXPECT_TRUE(app.desktop().window("main")->request_close());
  app.desktop().run_for(1s);
  EXPECT_EQ(app.desktop().wait_exit(), 0);
}

TEST(Quit, WithoutAQuitThreadTheExitStillHappens) {
  TrayApp app({.hook = [] {}});
  app.desktop().fail_spawns(1);
  ASSERT_TRUE(app.tray()->choose("quit"));
  EXPECT_EQ(app.desktop().wait_exit(), 0);
}

}  // namespace
}  // namespace tray
