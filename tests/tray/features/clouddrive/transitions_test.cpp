/*
 * Tests how the cloud-drive status file becomes notifications, and how menu refresh requests are
 * merged into one. Each step writes clouddrive_status.json into the fake install directory and
 * calls checkCloudDriveTransitions. It then waits for the app's tasks and reads the notices back
 * from the osascript calls the RecordingRunner saw. Time moves only through the fake clock, so
 * quiet periods and the refresh delay are stepped exactly. One test blocks the runner to show that
 * a notice is posted outside transitionMu and without holding up the caller.
 */
#include "features/clouddrive/transitions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/polling.h"

namespace vt {
namespace {

using test::RecordingRunner;
using test::TestApp;

// Builds a drive-list JSON array. Values are pasted in unescaped, so err must already be valid
// JSON string content, as the case with \\n shows.
std::string drives(std::vector<std::tuple<std::string, bool, std::string>> list) {
  std::string out = "[";
  for (const auto& [id, mounted, err] : list) {
    // out is just "[" until the first entry is added, so a size above 1 means a comma is due.
    if (out.size() > 1) out += ",";
    out += R"({"id":")" + id + R"(","name":"Drive )" + id + R"(","mounted":)" + (mounted ? "true" : "false") +
           R"(,"last_error":")" + err + R"("})";
  }
  return out + "]";
}

// "title: text" of each posted notification.
std::vector<std::string> posted(RecordingRunner& runner) {
  std::vector<std::string> out;
  for (const auto& c : runner.callsTo("osascript")) {
    const std::string& s = c.job.args.at(1);
    // The script has the form display notification "TEXT" with title "TITLE". mid marks the
    // 14-character separator, and the title runs from after it to just before the final quote,
    // hence size - mid - 15.
    const size_t mid = s.find("\" with title \"");
    const size_t start = std::string("display notification \"").size();
    out.push_back(s.substr(mid + 14, s.size() - mid - 15) + ": " + s.substr(start, mid - start));
  }
  return out;
}

TEST(CloudDriveTransitions, NoticesAndQuietPeriods) {
  struct Step {
    Duration after;  // elapsed since the previous step
    std::string file;
    std::vector<std::string> want;  // notices of this step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string connectedA = "Cloud Drive connected: Drive a is now connected.";
  const std::string lostA = "Cloud Drive disconnected: Drive a disconnected.";
  // Step times add up. In the reconnect case the steps fall at 0, 40, 80, 120 and 161 s, so the
  // last reconnect comes 121 s after the disconnect notice at 40 s, just past the 120 s window,
  // while the disconnect at 120 s stays quiet. In the error case the 300-character error is cut so
  // that 227 of its e's remain, followed by "...", and its escaped newline stays within the single
  // line.
  const std::vector<Case> cases = {
      {"first reading is silent", {{0s, drives({{"a", true, ""}, {"b", true, ""}}), {}}}},
      {"connect, then disconnect within 120 s: both",
       {{0s, drives({{"a", false, ""}}), {}},
        {40s, drives({{"a", true, ""}}), {connectedA}},
        {40s,
         drives({{"a", false, "timeout"}}),
         {"Cloud Drive disconnected: Drive a disconnected — timeout"}}}},
      {"reconnect within 120 s of a disconnect notice: quiet",
       {{0s, drives({{"a", true, ""}}), {}},
        {40s, drives({{"a", false, ""}}), {lostA}},
        {40s, drives({{"a", true, ""}}), {}},
        {40s, drives({{"a", false, ""}}), {}},
        {41s, drives({{"a", true, ""}}), {connectedA}}}},
      {"unreadable reading changes nothing",
       {{0s, drives({{"a", true, ""}}), {}}, {40s, "[{", {}}, {40s, drives({{"a", false, ""}}), {lostA}}}},
      {"the agent's error on one short line",
       {{0s, drives({{"a", true, ""}}), {}},
        {40s,
         drives({{"a", false, "smb: refused\\n" + std::string(300, 'e')}}),
         {"Cloud Drive disconnected: Drive a disconnected — smb: refused\\\\n" + std::string(227, 'e') +
          "..."}}}},
      {"a new drive already mounted is only recorded",
       {{0s, "null", {}}, {40s, drives({{"a", true, ""}}), {}}, {40s, drives({{"a", false, ""}}), {lostA}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    // before counts the notices already seen, so each step compares only those its own reading
    // produced.
    size_t before = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      t.clock.advance(c.steps[i].after);
      t.writeInstallFile("clouddrive_status.json", c.steps[i].file);
      checkCloudDriveTransitions(*t.app);
      // Notices are posted on the app's tasks, and waiting makes every notice of this step visible
      // to posted().
      t.app->tasks.wait();
      auto all = posted(t.runner);
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                c.steps[i].want);
      before = all.size();
    }
  }
}

TEST(CloudDriveTransitions, PostingNeverHoldsTheLockOrTheCaller) {
  TestApp t;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  // Every command the runner starts blocks until release is set, so the notice for the connect
  // stays in flight.
  t.runner.setScript([&](const CommandSpec&) {
    ++started;
    released.wait();
    return RecordingRunner::success();
  });
  // The first reading is silent and only records drive a as unmounted; the connect in the second
  // reading is what posts.
  t.writeInstallFile("clouddrive_status.json", drives({{"a", false, ""}}));
  checkCloudDriveTransitions(*t.app);
  t.writeInstallFile("clouddrive_status.json", drives({{"a", true, ""}}));
  checkCloudDriveTransitions(*t.app);  // returns although osascript hangs
  ASSERT_TRUE(test::eventually([&] { return started.load() == 1; }));
  // A try-lock that succeeds while the script is still blocked shows the notice is posted without
  // holding transitionMu.
  std::unique_lock lock(t.app->cloudDrive.transitionMu, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock()) << "the lock is free while the notice is posted";
  // Drops the lock before the blocked script is let go.
  lock = {};
  release.set_value();
  t.app->tasks.wait();  // the hung script still reads the promise's state
}

TEST(CloudDriveMenuRefresh, TenRequestsGiveOneRefreshAfter350ms) {
  test::CapturedLog log;
  TestApp t;
  std::atomic<int> redraws{0};
  t.app->cloudDrive.redrawMenus = [&] { ++redraws; };
  // Ten requests 10 ms apart span 0 to 90 ms and leave the clock at 100 ms.
  for (int i = 0; i < 10; ++i) {
    requestCloudDriveMenuRefresh(*t.app);
    t.clock.advance(10ms);
  }
  // A single sleeper means the ten requests share one pending refresh.
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  t.clock.advance(249ms);  // 349 ms after the first request
  // Real time for the refresh thread to act if it were due; no redraw may have happened yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(redraws.load(), 0);
  // At 350 ms after the first request, not the last, the one refresh fires.
  t.clock.advance(1ms);
  ASSERT_TRUE(test::eventually([&] { return redraws.load() == 1; }));
  // A long further wait shows the later requests queued no second refresh.
  t.clock.advance(5s);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(redraws.load(), 1);
  const std::string text = log.text();
  size_t n = 0;
  // The first search includes elapsed_ms= and later ones use the shorter prefix, so every
  // cloud-drive refresh line is counted.
  for (size_t at = text.find("tray_menu_refresh kind=cloud_drive elapsed_ms="); at != std::string::npos;
       at = text.find("tray_menu_refresh kind=cloud_drive", at + 1))
    ++n;
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace vt
