#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/scoped_thread.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// A loop that moves the clock to each wake-up in turn sees the exact sum of the sleeps, however
// slowly the sleepers are scheduled: it never moves while one is due but not yet awake.
TEST(FakeClock, AdvanceToNextWakeStopsAtEachDeadline) {
  FakeClock clock;
  StopToken stop;
  const MonoTime start = clock.mono();
  EXPECT_FALSE(clock.advanceToNextWake()) << "nobody is parked";
  auto sleeper = std::async(std::launch::async, [&] {
    for (auto d : {250ms, 750ms, 2000ms}) clock.sleepFor(d, stop);
  });
  while (sleeper.wait_for(1ms) != std::future_status::ready) clock.advanceToNextWake();
  EXPECT_EQ(clock.mono() - start, 3000ms);
  EXPECT_EQ(clock.sleepers(), 0);
}

// A task that fixed its deadline before it got going wakes at that deadline, not later by the
// time the clock moved meanwhile.
TEST(FakeClock, SleepUntilKeepsADeadlineFixedEarlier) {
  FakeClock clock;
  StopToken stop;
  const MonoTime due = clock.mono() + 350ms;
  clock.advance(100ms);
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleepUntil(due, stop); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(249ms);
  EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(sleeper.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sleeper.get());
  stop.requestStop();
  EXPECT_FALSE(clock.sleepUntil(clock.mono() + 1h, stop)) << "a stopped sleeper returns at once";
}

// Right after a move, a loop whose deadline it reached may not have woken yet. A wait for the
// parked loops returns only once it has done its work and parked again, so that the next move
// finds it there.
TEST(FakeClock, AWokenSleeperCountsOnlyOnceItSleepsAgain) {
  FakeClock clock;
  StopToken stop;
  std::atomic<int> runs{0};
  test::ScopedThread loop([&] { while (clock.sleepFor(5s, stop)) ++runs; }, [&] { stop.requestStop(); });
  for (int run = 1; run <= 3; ++run) {
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(5s);
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(runs.load(), run);
  }
}

}  // namespace
}  // namespace vt
