#include "base/ticker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/polling.h"

namespace vt {
namespace {

using test::eventually;

// Runs a ticker on a fake clock. Each run records when it started (seconds after the start) and
// then takes cost[i] of the clock's time, so a test can make a run overrun its interval. Each sleep
// of the loop starts sleepLag after the loop last read the clock.
class TickerRun {
 public:
  TickerRun(Duration first, Duration every, MissedTicks missed, std::vector<Duration> cost,
            Duration sleepLag = {})
      : cost_(std::move(cost)) {
    clock_.setSleepLag(sleepLag);
    start_ = clock_.mono();
    thread_ = std::thread([=, this] {
      runTicker(clock_, stop_, first, every, missed, [this] {
        Duration c{};
        {
          std::lock_guard lock(mu_);
          starts_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.mono() - start_).count());
          if (starts_.size() <= cost_.size()) c = cost_[starts_.size() - 1];
        }
        clock_.advance(c);
      });
    });
  }
  ~TickerRun() {
    stop_.requestStop();
    thread_.join();
  }

  // Moves the clock by d once the loop is parked, then waits until it has made runs in all and
  // parked again.
  void advance(Duration d, size_t runs) {
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(d);
    ASSERT_TRUE(eventually([&] { return count() >= runs; })) << count();
    ASSERT_TRUE(clock_.waitForSleepers(1));
  }
  // Moves the clock to the deadline the parked loop sleeps for, then waits until it has made runs.
  void wakeNext(size_t runs) {
    ASSERT_TRUE(clock_.waitForSleepers(1));
    ASSERT_TRUE(clock_.advanceToNextWake());
    ASSERT_TRUE(eventually([&] { return count() >= runs; })) << count();
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  std::vector<int64_t> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  FakeClock clock_;
  StopToken stop_;
  MonoTime start_;
  std::mutex mu_;
  std::vector<int64_t> starts_;
  std::vector<Duration> cost_;
  std::thread thread_;
};

TEST(Ticker, MissedTicksFollowThePolicy) {
  struct Step {
    Duration advance;
    size_t runs;  // runs made by then
  };
  struct Case {
    const char* name;
    Duration first;
    MissedTicks missed;
    std::vector<Duration> cost;
    std::vector<Step> steps;
    std::vector<int64_t> starts;
  };
  // Every 5 s; the second run takes 12 s (from 10 s to 22 s), the ticks at 15 s and 20 s fall due.
  const Case cases[] = {
      {"one at once, back on the grid",
       5s,
       MissedTicks::OneAtOnce,
       {0s, 12s},
       {{5s, 1}, {5s, 3}, {3s, 4}},
       {5, 10, 22, 25}},
      {"all dropped", 5s, MissedTicks::Dropped, {0s, 12s}, {{5s, 1}, {5s, 2}, {2s, 2}, {1s, 3}}, {5, 10, 25}},
      // A run that ends right on the next tick drops that tick too.
      {"a tick reached at the end of a run is dropped",
       5s,
       MissedTicks::Dropped,
       {0s, 5s},
       {{5s, 1}, {5s, 2}, {4s, 2}, {1s, 3}},
       {5, 10, 20}},
      // A first sleep that wakes late (at 7 s) starts the grid there; so does the run after an overrun.
      {"one at once, new grid",
       5s,
       MissedTicks::OneAtOnceNewGrid,
       {0s, 12s},
       {{7s, 1}, {5s, 3}, {4s, 3}, {1s, 4}},
       {7, 12, 24, 29}},
      {"a late first wake keeps the grid", 5s, MissedTicks::OneAtOnce, {}, {{7s, 1}, {3s, 2}}, {7, 10}},
      {"a late wake after the first keeps the new grid",
       2s,
       MissedTicks::OneAtOnceNewGrid,
       {},
       {{2s, 1}, {6s, 2}, {4s, 3}},
       {2, 8, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickerRun run(c.first, 5s, c.missed, c.cost);
    for (const Step& s : c.steps) run.advance(s.advance, s.runs);
    EXPECT_EQ(run.starts(), c.starts);
  }
}

// Each sleep starts a second after the loop last read the clock: the runs stay on the grid, for
// the first sleep and for those after a run alike.
TEST(Ticker, ALateStartingSleepStillWakesOnTheGrid) {
  TickerRun run(5s, 5s, MissedTicks::OneAtOnce, {}, 1s);
  for (size_t runs = 1; runs <= 3; ++runs) run.wakeNext(runs);
  EXPECT_EQ(run.starts(), (std::vector<int64_t>{5, 10, 15}));
}

// Every case above ends with a stop while the loop is parked. Stop during a run: the run that
// overran is not followed by the one at once.
TEST(Ticker, StopDuringARunEndsTheLoop) {
  FakeClock clock;
  StopToken stop;
  int runs = 0;
  std::thread t([&] {
    runTicker(clock, stop, 0s, 5s, MissedTicks::OneAtOnce, [&] {
      ++runs;
      clock.advance(12s);
      stop.requestStop();
    });
  });
  t.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vt
