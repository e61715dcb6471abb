/*
 * Exercises the notification service against a fake clock, a recording command runner and a fake
 * native bridge. It covers throttled notices, outcome notices that skip the throttle but still
 * count as the latest, immediate notices and clickable native ones. Every spacing below is elapsed
 * time on the hand-advanced clock, and osascript calls recorded by the runner stand for posted
 * notices. The throttle state is the app's notifLastByText table, guarded by notifMu and keyed by
 * title, a space and the text. claimNoticeSlot takes a slot and postNotice runs osascript for a
 * slot already claimed; clicks return through vt_tray_notification_clicked and reach the runner as
 * open calls.
 */
#include "services/notifications.h"

#include <gtest/gtest.h>

#include "platform/native_bridge.h"
#include "support/bridge/notification_bridge_fake.h"
#include "support/fakes.h"

namespace vt {
namespace {

struct NotificationFixture : ::testing::Test {
  test::TestApp t;
  App& app = *t.app;

  // Counts every osascript call recorded so far, failed ones included, so the difference across
  // one call tells whether that call posted.
  size_t posted() { return t.runner.callsTo("osascript").size(); }
};

// Walks both throttle rules, any two notices at least 30 s apart and the same key at least 5
// minutes apart, and shows both bounds are inclusive; a dropped notice leaves no record, so the
// second B counts only from A.
TEST_F(NotificationFixture, ThrottleSequence) {
  // Each step: advance the fake clock, then try one notification.
  struct Step {
    Duration advance;
    std::string text;
    bool shown;
    // Printed when a step fails, naming the rule that step checks.
    const char* why;
  } steps[] = {
      {0s, "A", true, "first notification"},
      {10s, "B", false, "another one within 30 s is dropped and not recorded"},
      {20s, "B", true, "30 s after A the dropped one shows"},
      {30s, "A", false, "the same text within 5 minutes is dropped"},
      {4min, "A", true, "after 5 minutes it shows again"},
      {29s, "C", false, "29 s after the previous one"},
      {1s, "C", true, "exactly 30 s after the previous one"},
  };
  for (const auto& s : steps) {
    // Advancing before each call makes each gap relative to the previous step, so the second
    // showing of A lands at 0+10+20+30+240 = 300 s, exactly five minutes after the first.
    t.clock.advance(s.advance);
    const size_t before = posted();
    showNotification(app, "Vantor Agent", s.text);
    EXPECT_EQ(posted() - before, s.shown ? 1u : 0u) << s.why;
  }
}

// Steps the wall clock both ways between claims: B passes 30 s after A although the wall clock
// went back an hour, and C at 59 s is refused because the last recorded notice, B, is only 29 s
// old.
TEST_F(NotificationFixture, ThrottleCountsElapsedTimeNotTheWallClock) {
  EXPECT_TRUE(claimNoticeSlot(app, "T", "A"));
  t.clock.stepWall(-1h);
  t.clock.advance(30s);
  EXPECT_TRUE(claimNoticeSlot(app, "T", "B")) << "30 s have passed, whatever the wall clock says";
  t.clock.stepWall(2h);
  t.clock.advance(29s);
  EXPECT_FALSE(claimNoticeSlot(app, "T", "C")) << "a clock stepped forward does not shorten the gap";
  // B was recorded at 30 s and the clock now reads 329 s, so 299 s have elapsed, one short of five
  // minutes.
  t.clock.advance(4min + 30s);
  EXPECT_FALSE(claimNoticeSlot(app, "T", "B")) << "5 minutes of elapsed time have not passed for B";
}

// Outcome notices post whatever the spacing or repeats, yet each becomes the latest record, so the
// plain notice at 22 s is refused as only 20 s after the last outcome.
TEST_F(NotificationFixture, OutcomesPassTheThrottleAndCountAsTheLast) {
  showNotification(app, "Vantor Agent", "Connect…");
  t.clock.advance(2s);
  showOutcomeNotification(app, "Vantor Agent", "Connect done.");
  EXPECT_EQ(posted(), 2u) << "an outcome 2 s after its start notice";
  showOutcomeNotification(app, "Vantor Agent", "Connect done.");
  EXPECT_EQ(posted(), 3u) << "a repeated outcome too";
  t.clock.advance(20s);
  showNotification(app, "Vantor Agent", "other");
  EXPECT_EQ(posted(), 3u) << "the spacing counts from the outcome";
}

// A notice the user never saw (osascript failed or timed out) does not hold the next one back,
// whichever path posted it; a notice that did reach the user keeps its slot.
TEST_F(NotificationFixture, FailedPostingGivesTheSlotBack) {
  // first picks the path for the first notice, firstFails makes its osascript call fail, and
  // secondShown says whether a plain notice 5 s later gets through.
  struct Case {
    const char* name;
    void (*first)(App&, const std::string&, const std::string&);
    bool firstFails;
    bool secondShown;
  } cases[] = {
      {"throttled notice that failed", showNotification, true, true},
      {"outcome that failed", showOutcomeNotification, true, true},
      {"throttled notice that was shown", showNotification, false, false},
      {"outcome that was shown", showOutcomeNotification, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app per case, so one case's throttle record cannot hold back the next.
    test::TestApp fresh;
    if (c.firstFails)
      fresh.runner.setScript([](const CommandSpec&) { return test::RecordingRunner::failure(1); });
    c.first(*fresh.app, "Vantor Agent", "first");
    // Clears the failing script so that only the first notice fails.
    fresh.runner.setScript({});
    fresh.clock.advance(5s);
    showNotification(*fresh.app, "Vantor Agent", "second");
    EXPECT_EQ(fresh.runner.callsTo("osascript").size(), c.secondShown ? 2u : 1u)
        << "a poller's notice 5 s later";
  }
}

// Returning a failed notice's slot must not erase a record made after that slot was claimed: first
// is claimed at 0 s, an outcome is shown at 1 s, and only then does first's osascript call fail.
TEST_F(NotificationFixture, GivingTheSlotBackLeavesALaterNoticesRecord) {
  // The first notice's osascript hangs until another notice has taken the slot, then fails.
  std::optional<NoticeSlot> first = claimNoticeSlot(app, "T", "first");
  ASSERT_TRUE(first.has_value());
  t.clock.advance(1s);
  showOutcomeNotification(app, "T", "answer to a click");
  t.runner.setScript([](const CommandSpec&) { return test::RecordingRunner::failure(1); });
  // The osascript call fails here, and postNotice must give back first's record only.
  postNotice(app, *first);
  t.runner.setScript({});
  t.clock.advance(20s);
  showNotification(app, "T", "poller");
  // The poller at 21 s is 20 s after the outcome and is refused; the count of 2 is the outcome
  // plus the failed call.
  EXPECT_EQ(posted(), 2u) << "the gap still counts from the outcome that was shown";
  t.clock.advance(10s);
  showNotification(app, "T", "first");
  // At 31 s the 30 s gap from the outcome is met, and since the failed first left no record, the
  // same text is not held to five minutes.
  EXPECT_EQ(posted(), 3u) << "the failed notice is no repeat";
}

// Whatever a caller hands over, osascript gets one line of at most kNoticeMaxBytes per title and
// text, cut between characters.
TEST_F(NotificationFixture, TitleAndTextAreBoundedOneLine) {
  // Builds over 200 000 bytes from a repeated line holding quotes, backslashes and a line break,
  // far past the bound.
  std::string huge;
  while (huge.size() < 200'000) huge += "line \xC3\xA9t\xC3\xA9 \"q\" \\\n";
  // With N = kNoticeMaxBytes, N+1 letters become N-3 letters plus "...", so the ellipsis counts
  // inside the bound; N line breaks escape to 2N bytes and must be cut as well.
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: only the bounds are checked
  } cases[] = {
      {"short text as it is", "Path C:\\x \"quoted\"", "Path C:\\x \"quoted\""},
      {"line breaks escaped", "two\nlines\r", "two\\nlines\\r"},
      {"exactly the bound", std::string(kNoticeMaxBytes, 'a'), std::string(kNoticeMaxBytes, 'a')},
      {"one byte over", std::string(kNoticeMaxBytes + 1, 'a'), std::string(kNoticeMaxBytes - 3, 'a') + "..."},
      {"escapes count", std::string(kNoticeMaxBytes, '\n'), ""},
      {"200 KB over many lines", huge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = noticeLine(c.in);
    // An empty want skips only the exact match; the bound and one-line checks below apply to every
    // case.
    if (!c.want.empty()) {
      EXPECT_EQ(line, c.want);
    }
    EXPECT_LE(line.size(), kNoticeMaxBytes);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    // Never half a character: the line is valid UTF-8 to its end.
    for (size_t i = 0; i < line.size();) {
      const auto b = static_cast<unsigned char>(line[i]);
      // Takes the sequence length from the lead byte by the UTF-8 rules: below 0x80 one byte,
      // 110xxxxx two, 1110xxxx three, otherwise four; each byte after the lead must match
      // 10xxxxxx.
      const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
      ASSERT_LE(i + n, line.size()) << "cut inside a character";
      for (size_t k = 1; k < n; ++k) ASSERT_EQ(static_cast<unsigned char>(line[i + k]) & 0xC0, 0x80);
      i += n;
    }
  }
  // Every path hands osascript the bounded line, the clickable notice too.
  using Post = void (*)(App&, const std::string&, const std::string&);
  // Each path is tried once, and the 10-minute advance before each call clears both throttle gaps,
  // so no call is dropped.
  for (Post post : {Post{showNotification}, Post{showOutcomeNotification}, Post{showNotificationImmediate}}) {
    t.runner.clear();
    t.clock.advance(10min);
    post(app, huge, huge);
    const auto calls = t.runner.callsTo("osascript");
    ASSERT_EQ(calls.size(), 1u);
    // args[1] is the script that follows -e, as the immediate test below shows.
    const std::string& script = calls[0].job.args[1];
    // Title and text are each at most kNoticeMaxBytes, and escaping can double a byte (a backslash
    // becomes two), so four times the bound plus room for the fixed words caps the script.
    EXPECT_LT(script.size(), 4 * kNoticeMaxBytes + 64);
    EXPECT_EQ(script.find('\n'), std::string::npos);
  }
}

// Two at 30 s passes because its title makes it another key; One at 60 s meets the 30 s gap but is
// refused as the same key within five minutes.
TEST_F(NotificationFixture, KeyIsTitleAndText) {
  EXPECT_TRUE(claimNoticeSlot(app, "One", "text"));
  t.clock.advance(30s);
  EXPECT_TRUE(claimNoticeSlot(app, "Two", "text")) << "another title is another key";
  t.clock.advance(30s);
  EXPECT_FALSE(claimNoticeSlot(app, "One", "text"));
}

TEST_F(NotificationFixture, TableIsPrunedAboveSixtyFourEntries) {
  // 65 different notifications, one a minute: the 65th pushes the table over 64 entries, and
  // everything older than five minutes goes.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(claimNoticeSlot(app, "T", "n" + std::to_string(i)));
    t.clock.advance(1min);
  }
  {
    std::lock_guard lock(app.notifMu);
    EXPECT_EQ(app.notifLastByText.size(), 64u);
  }
  // Entry ni was claimed at i minutes, so at 64 minutes this claim makes 65 entries and sets off
  // the prune.
  ASSERT_TRUE(claimNoticeSlot(app, "T", "n64"));
  std::lock_guard lock(app.notifMu);
  // Entries 59..63 are at most five minutes old (60 at 4 min ... 64 now; 59 exactly 5 min: kept).
  EXPECT_EQ(app.notifLastByText.size(), 6u);
  EXPECT_TRUE(app.notifLastByText.count("T n59"));
  EXPECT_FALSE(app.notifLastByText.count("T n58"));
}

// The script is display notification with the text, then with title and the title, each in double
// quotes with backslashes and quotes escaped by a backslash; the job must also carry a positive
// timeout.
TEST_F(NotificationFixture, ImmediateScriptEscapesTextAndTitle) {
  showNotificationImmediate(app, "Ti\"tle", "Path C:\\x \"quoted\"");
  auto calls = t.runner.callsTo("osascript");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].job.args.size(), 2u);
  EXPECT_EQ(calls[0].job.args[0], "-e");
  EXPECT_EQ(calls[0].job.args[1],
            "display notification \"Path C:\\\\x \\\"quoted\\\"\" with title \"Ti\\\"tle\"");
  EXPECT_GT(calls[0].job.timeout.count(), 0);
}

// Two identical notices at the same instant both post, which the throttled path would refuse.
TEST_F(NotificationFixture, ImmediateHasNoThrottle) {
  showNotificationImmediate(app, "T", "same");
  showNotificationImmediate(app, "T", "same");
  EXPECT_EQ(posted(), 2u);
}

// The script hook runs while osascript would run; managing to take notifMu there shows the
// throttle lock is released before the command starts.
TEST_F(NotificationFixture, ThrottleLockIsFreeWhileOsascriptRuns) {
  bool lockFreeDuringRun = false;
  t.runner.setScript([&](const CommandSpec&) {
    std::unique_lock lock(app.notifMu, std::try_to_lock);
    lockFreeDuringRun = lock.owns_lock();
    return test::RecordingRunner::success();
  });
  showNotification(app, "T", "x");
  EXPECT_TRUE(lockFreeDuringRun);
}

// Installs the fake bridge as the app's status item and writes a config with an https server URL
// for clicks to match.
struct ActionableFixture : NotificationFixture {
  test::NotificationBridgeFake bridge;
  void SetUp() override {
    app.nativeStatusItem = &bridge;
    t.writeInstallFile("config.json",
                       R"({"server_url":"https://rmm.example.com/","api_key":"k","hostname":"h"})");
  }
  // Waits for app.tasks first, so any open that a click queued has been recorded.
  std::vector<test::RecordingRunner::Call> opened() {
    app.tasks.wait();
    return t.runner.callsTo("open");
  }
};

// Two identical clickable notices both reach the bridge, carrying the app as the click context,
// and osascript is never called.
TEST_F(ActionableFixture, ShownThroughTheBridgeWithoutThrottle) {
  showActionableNotification(app, "Support ticket created", "Ticket T-1 was created on your behalf.",
                             "https://rmm.example.com/t/1");
  showActionableNotification(app, "Support ticket created", "Ticket T-1 was created on your behalf.",
                             "https://rmm.example.com/t/1");
  auto shown = bridge.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].ctx, &app);
  EXPECT_EQ(shown[0].title, "Support ticket created");
  EXPECT_EQ(shown[0].body, "Ticket T-1 was created on your behalf.");
  EXPECT_EQ(shown[0].url, "https://rmm.example.com/t/1");
  EXPECT_EQ(posted(), 0u) << "the clickable notification is native, not osascript";
}

// The body is bounded by the same noticeLine used for osascript notices.
TEST_F(ActionableFixture, TextsAreBoundedLikeAnyNotice) {
  const std::string huge(100'000, 'x');
  showActionableNotification(app, "Support ticket created", "Ticket\n" + huge, "https://rmm.example.com/t/1");
  auto shown = bridge.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, noticeLine("Ticket\n" + huge));
  EXPECT_LE(shown[0].body.size(), kNoticeMaxBytes);
  EXPECT_EQ(shown[0].url, "https://rmm.example.com/t/1");
}

// Only https links on the configured server's host, compared without regard to case, open as one
// non-waiting open call with the URL as its only argument; another host, plain http, an empty or
// null URL, and a null context open nothing.
TEST_F(ActionableFixture, ClickOpensOnlyTrustedAddresses) {
  struct Case {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://RMM.example.com/launch/abc", true},
      {"https://evil.example.net/launch/abc", false},
      {"http://rmm.example.com/launch/abc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    t.runner.clear();
    vt_tray_notification_clicked(&app, c.url);
    auto calls = opened();
    if (c.opens) {
      ASSERT_EQ(calls.size(), 1u) << c.url;
      EXPECT_FALSE(calls[0].waited);
      EXPECT_EQ(calls[0].job.args, std::vector<std::string>{c.url});
    } else {
      EXPECT_TRUE(calls.empty()) << c.url;
    }
  }
  vt_tray_notification_clicked(&app, nullptr);
  vt_tray_notification_clicked(nullptr, "https://rmm.example.com/x");
  EXPECT_TRUE(opened().empty());
}

TEST_F(ActionableFixture, RecordedClickTravelsBackToItsContext) {
  showActionableNotification(app, "T", "B", "https://rmm.example.com/t/9");
  // Replays a click on the first shown notice with its recorded context and URL.
  bridge.click(0);
  auto calls = opened();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].job.args, std::vector<std::string>{"https://rmm.example.com/t/9"});
}

// NotificationFixture writes no config, so with no server URL a click opens nothing.
TEST_F(NotificationFixture, WithoutServerNothingOpens) {
  vt_tray_notification_clicked(&app, "https://rmm.example.com/x");
  app.tasks.wait();
  EXPECT_TRUE(t.runner.callsTo("open").empty());
}

// Without nativeStatusItem the clickable notice is dropped, and no command is run in its place.
TEST_F(NotificationFixture, WithoutStatusItemTheClickableNotificationIsDropped) {
  showActionableNotification(app, "T", "B", "https://rmm.example.com/t/9");
  EXPECT_TRUE(t.runner.calls().empty());
}

}  // namespace
}  // namespace vt
