#include "services/menu_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/fakes.h"

namespace vt {
namespace {

// Counts runs of the refresh function; a run can be held open until the test releases it.
class Section {
 public:
  void operator()() {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    ++finished_;
    cv_.notify_all();
  }
  void hold(bool h) {
    std::lock_guard lock(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  // Waits (really, at most 5 s) until n runs have started.
  bool waitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return started_ >= n; });
  }
  bool waitFinished(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int started_ = 0, finished_ = 0;
};

// Waits until the coordinator has settled: no run, no timer, nothing requested.
bool waitIdle(menuRefreshCoordinator& c) {
  for (int i = 0; i < 500; ++i) {
    if (!c.isRunning() && !c.timerArmed() && !c.isDirty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(MenuRefreshCoordinator, BurstWithinTheDelayRunsOnceAfterTheDelay) {
  test::TestApp t;
  Section section;
  auto c = newMenuRefreshCoordinator(*t.app, 350ms, [&] { section(); });
  for (int i = 0; i < 10; ++i) {
    c->request();
    if (i == 4) t.clock.advance(50ms);
  }
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  t.clock.advance(299ms);  // 349 ms after the first request
  EXPECT_EQ(section.started(), 0);
  t.clock.advance(1ms);
  ASSERT_TRUE(section.waitFinished(1));
  ASSERT_TRUE(waitIdle(*c));
  EXPECT_EQ(section.started(), 1);
  EXPECT_EQ(t.clock.sleepers(), 0);

  // Idle again: a new request arms a new timer.
  c->request();
  EXPECT_TRUE(c->timerArmed());
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  t.clock.advance(350ms);
  ASSERT_TRUE(section.waitFinished(2));
}

// The timer's task sleeps 100 ms after it last read the clock (it was descheduled in between): the
// run still comes the delay after the request, not that much later.
TEST(MenuRefreshCoordinator, ALateStartingTimerStillRunsTheDelayAfterTheRequest) {
  test::TestApp t;
  t.clock.setSleepLag(100ms);
  std::promise<MonoTime> ran;
  auto c = newMenuRefreshCoordinator(*t.app, 350ms, [&] { ran.set_value(t.clock.mono()); });
  const MonoTime requested = t.clock.mono();
  c->request();
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  ASSERT_TRUE(t.clock.advanceToNextWake());
  auto at = ran.get_future();
  ASSERT_EQ(at.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(at.get() - requested, 350ms);
  ASSERT_TRUE(waitIdle(*c));
}

TEST(MenuRefreshCoordinator, RequestsDuringARunGiveExactlyOneMoreRunAfterTheDelay) {
  test::TestApp t;
  Section section;
  auto c = newMenuRefreshCoordinator(*t.app, 350ms, [&] { section(); });
  section.hold(true);
  c->request();
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  t.clock.advance(350ms);
  ASSERT_TRUE(section.waitStarted(1));
  for (int i = 0; i < 5; ++i) c->request();
  EXPECT_FALSE(c->timerArmed());  // never armed while a run is in progress
  t.clock.advance(2s);
  section.hold(false);
  ASSERT_TRUE(section.waitFinished(1));
  ASSERT_TRUE(t.clock.waitForSleepers(1));  // the re-armed timer
  t.clock.advance(349ms);
  EXPECT_EQ(section.started(), 1);
  t.clock.advance(1ms);
  ASSERT_TRUE(section.waitFinished(2));
  ASSERT_TRUE(waitIdle(*c));
  EXPECT_EQ(section.started(), 2);
}

TEST(MenuRefreshCoordinator, WithoutDelayRunsAtOnceAndOnceMoreAfterARun) {
  test::TestApp t;
  Section section;
  auto c = newMenuRefreshCoordinator(*t.app, Duration::zero(), [&] { section(); });
  section.hold(true);
  c->request();
  ASSERT_TRUE(section.waitStarted(1));  // no clock movement needed
  c->request();
  c->request();
  section.hold(false);
  ASSERT_TRUE(section.waitFinished(2));
  ASSERT_TRUE(waitIdle(*c));
  EXPECT_EQ(section.started(), 2);
}

TEST(MenuRefreshCoordinator, RefreshFunctionMayRequestItself) {
  test::TestApp t;
  std::atomic<int> runs{0};
  std::shared_ptr<menuRefreshCoordinator> c;
  c = newMenuRefreshCoordinator(*t.app, Duration::zero(), [&] {
    if (runs.fetch_add(1) == 0) c->request();
  });
  c->request();
  ASSERT_TRUE(waitIdle(*c));
  for (int i = 0; i < 100 && runs.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runs.load(), 2);
}

TEST(MenuRefreshCoordinator, ConcurrentRequestsNeverOverlapRuns) {
  test::TestApp t;
  std::atomic<int> inside{0}, overlaps{0}, runs{0};
  auto c = newMenuRefreshCoordinator(*t.app, Duration::zero(), [&] {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    runs.fetch_add(1);
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) c->request();
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(waitIdle(*c));
  t.app->tasks.wait();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(runs.load(), 1);
}

}  // namespace
}  // namespace vt
