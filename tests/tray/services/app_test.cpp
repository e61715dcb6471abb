#include "services/app.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/polling.h"

namespace vt {
namespace {

// A task the system refuses to start counts as none: the caller learns so and goes on, and the
// context can still wait for its tasks and go away. One line tells of each run of refusals.
TEST(TaskGroup, ARefusedStartCountsAsNoneAndIsLoggedOncePerRun) {
  test::LogCapture log;
  test::TestApp t;
  App& app = *t.app;
  std::atomic<int> ran{0};

  t.threads.refuse(true);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(app.go([&] { ++ran; }));
  EXPECT_EQ(app.tasks.active(), 0);
  app.tasks.wait();  // returns: nothing is counted that never started

  t.threads.refuse(false);
  EXPECT_TRUE(app.go([&] { ++ran; }));
  app.tasks.wait();
  EXPECT_EQ(ran.load(), 1);

  t.threads.refuse(true);
  EXPECT_FALSE(app.go([&] { ++ran; }));
  t.threads.refuse(false);

  EXPECT_EQ(log.sink->count("background task not started: Resource temporarily unavailable"), 2);
  EXPECT_EQ(log.sink->count("background tasks start again (3 not started)"), 1);
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace vt
