#include "base/clock.h"

#include <gtest/gtest.h>

#include <future>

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

}  // namespace
}  // namespace vt
