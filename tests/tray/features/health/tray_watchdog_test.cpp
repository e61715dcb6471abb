/*
 * Tests the tray watchdog loop, which probes the agent every 30 s and restarts it after three
 * failed probes in a row. trayWatchdogLoopWith gets its probe and restart functions from
 * ScriptedAgent, is started through the app's go, and sleeps on the fake clock. The fixture steps
 * the loop one tick at a time: it waits until the loop sleeps, advances 30 s, then waits for the
 * next probe. After the last tick it reads the app's watchdogOK and destroys the app. Captured log
 * lines are checked for the enable message, the failure counter and the restart notice.
 */
#include "features/health/tray_watchdog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "services/app.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "features/health/tray_health.h"
#include "support/fakes.h"

namespace vt {
namespace {

using EnvMap = std::map<std::string, std::string>;

class LogCapture : public LogSink {
 public:
  // Called from the loop's thread; the mutex guards lines_ against the test reading them.
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Returns each matching line from the match onward, so callers compare without the line's
  // leading part.
  std::vector<std::string> matching(const std::string& part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l.substr(l.find(part)));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Scripted probe answers; counts the probes and restarts so that a test can step the loop one
// tick at a time.
struct ScriptedAgent {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<bool> answers;
  int probes = 0;
  int restarts = 0;

  TrayWatchdogDeps deps() {
    // The probe must be asked for a 2 s timeout. Answers are used in order, an empty queue counts
    // as success, and every probe wakes waitProbes.
    return {[this](Duration timeout) {
              EXPECT_EQ(timeout, Duration(2s));
              std::lock_guard lock(mu);
              ++probes;
              bool ok = answers.empty() ? true : answers.front();
              if (!answers.empty()) answers.pop_front();
              cv.notify_all();
              return ok;
            },
            [this] {
              std::lock_guard lock(mu);
              ++restarts;
            }};
  }
  // Waits up to 5 s of real time, since the loop runs on its own thread.
  bool waitProbes(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return probes >= n; });
  }
  int probeCount() {
    std::lock_guard lock(mu);
    return probes;
  }
  int restartCount() {
    std::lock_guard lock(mu);
    return restarts;
  }
};

class TrayWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { prevSink_ = setLogSink(log_); }
  void TearDown() override { setLogSink(prevSink_); }

  // Runs the loop with scripted answers, one period at a time, and stops it afterwards.
  void run(test::TestApp& t, const std::vector<bool>& answers) {
    {
      std::lock_guard lock(agent_.mu);
      agent_.answers.assign(answers.begin(), answers.end());
    }
    // The lambda captures t and this by reference; t.app is reset at the end of run, before either
    // goes away.
    t.app->go([&t, this] { trayWatchdogLoopWith(*t.app, agent_.deps()); });
    for (int i = 1; i <= static_cast<int>(answers.size()); ++i) {
      // The loop is asleep before time moves, so each 30 s advance wakes it for exactly one probe.
      ASSERT_TRUE(t.clock.waitForSleepers(1));
      t.clock.advance(30s);
      ASSERT_TRUE(agent_.waitProbes(i));
    }
    // Waiting for the next sleep means the tick, including its health report, is complete before
    // watchdogOK is read.
    ASSERT_TRUE(t.clock.waitForSleepers(1)) << "the last tick has finished";
    lastWatchdogOK_ = t.app->watchdogOK.load();
    // Destroying the app stops the loop before the ScriptedAgent is reused.
    t.app.reset();
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<LogSink> prevSink_;
  ScriptedAgent agent_;
  // Stays -1 until run records a value.
  int32_t lastWatchdogOK_ = -1;
};

TEST_F(TrayWatchdogTest, DisabledUnlessExactlyOne) {
  // Any value other than exactly "1" disables the watchdog, including "1 " with a trailing space.
  for (const char* value : {"", "true", "1 ", "0", "yes"}) {
    SCOPED_TRACE(value);
    test::TestApp t(EnvMap{{"VT_TRAY_WATCHDOG", value}});
    const size_t before = log_->matching("tray watchdog disabled (set VT_TRAY_WATCHDOG=1 to enable)").size();
    trayWatchdogLoopWith(*t.app, agent_.deps());  // returns at once
    EXPECT_EQ(log_->matching("tray watchdog disabled (set VT_TRAY_WATCHDOG=1 to enable)").size(), before + 1);
  }
  // Leaving the variable unset also disables it; across all these calls the probe never ran.
  test::TestApp unset;
  trayWatchdogLoopWith(*unset.app, agent_.deps());
  EXPECT_EQ(agent_.probeCount(), 0);
}

TEST_F(TrayWatchdogTest, FirstProbeComesOnePeriodAfterStart) {
  test::TestApp t(EnvMap{{"VT_TRAY_WATCHDOG", "1"}});
  t.app->go([&] { trayWatchdogLoopWith(*t.app, agent_.deps()); });
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  EXPECT_EQ(log_->matching("tray watchdog enabled").size(), 1u);
  // 29 s is just short of the first period, so there is no probe yet; the next second completes
  // it.
  t.clock.advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(agent_.probeCount(), 0);
  t.clock.advance(1s);
  EXPECT_TRUE(agent_.waitProbes(1));
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  t.app.reset();
}

TEST_F(TrayWatchdogTest, ThreeFailuresInARowRestartTheAgent) {
  struct Case {
    const char* name;
    std::vector<bool> answers;
    std::vector<std::string> failureLines;
    int restarts;
    int32_t watchdogOK;
  };
  // After the third failure in a row the agent is restarted and the count starts over, so a fourth
  // failure shows (1/3). A success resets the count, and watchdogOK follows the last probe.
  const Case cases[] = {
      {"three failures, then one more",
       {false, false, false, false},
       {"(1/3)", "(2/3)", "(3/3)", "(1/3)"},
       1,
       0},
      {"a success resets the count", {false, true, false, false}, {"(1/3)", "(1/3)", "(2/3)"}, 0, 0},
      {"recovered", {false, false, true}, {"(1/3)", "(2/3)"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared ScriptedAgent is reused, so its counts are cleared for each case.
    agent_.probes = agent_.restarts = 0;
    // A fresh sink for each case keeps earlier cases' lines out of the comparison.
    auto sink = std::make_shared<LogCapture>();
    setLogSink(sink);
    test::TestApp t(EnvMap{{"VT_TRAY_WATCHDOG", "1"}});
    run(t, c.answers);
    EXPECT_EQ(lastWatchdogOK_, c.watchdogOK);
    std::vector<std::string> got;
    for (const auto& l : sink->matching("tray watchdog: agent probe failed "))
      got.push_back(l.substr(l.find('(')));
    for (auto& g : got) g = g.substr(0, g.find(')') + 1);
    EXPECT_EQ(got, c.failureLines);
    EXPECT_EQ(agent_.restartCount(), c.restarts);
    EXPECT_EQ(sink->matching("tray watchdog: agent unresponsive — restarting agent").size(),
              static_cast<size_t>(c.restarts));
  }
  // Restores the fixture's sink so TearDown puts back the original.
  setLogSink(log_);
}

// Each tick ends with a report that says the watchdog is on and how the last probe went.
TEST_F(TrayWatchdogTest, EveryTickReportsHealth) {
  // status.json gaining watchdog_ok shows that the tick's report fell back to the file merge.
  test::TestApp t(EnvMap{{"VT_TRAY_WATCHDOG", "1"}}, Endpoints{"http://127.0.0.1:1"});
  t.writeInstallFile("status.json", R"({"agent_version":"2.4.1"})");
  run(t, {false});
  auto doc = json::parse(readFile(t.install.file("status.json")).value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["watchdog_ok"], false);
  EXPECT_EQ((*doc)["agent_version"], "2.4.1");
}

}  // namespace
}  // namespace vt
