/*
 * Tests the password-expiry feature from the pure reminder-cadence function through the reader of
 * pw_expiry.json, the watcher loop that shows or hides the Change Password item, and the agent
 * call behind that item. Each test builds a TestApp with a fake clock and command runner. Results
 * are judged only by what reached the user: osascript notification scripts and argument lists
 * handed to open. Table tests run their rows in a loop under SCOPED_TRACE, so a failure names its
 * row.
 */
#include "features/selfservice/password_expiry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "selfservice_fixture.h"
#include "services/builtin_menu.h"
#include "services/notifications.h"
#include "support/loopback_server.h"
#include "support/polling.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds an enabled state with an expiry set, so cases differ only in days left and the lead and
// urgent thresholds; expiresAt is a fixed text that no test compares.
PwExpiryState expiring(int64_t daysLeft, int64_t lead = 14, int64_t urgent = 3) {
  PwExpiryState s;
  s.enabled = true;
  s.leadDays = lead;
  s.urgentDays = urgent;
  s.expiresAt = "2027-01-01T00:00:00Z";
  s.hasExpiry = true;
  s.daysLeft = daysLeft;
  return s;
}

// Traced through the rows: at 10 days left a repeat is held back at 15 minutes and at 19h15 but
// shown at 20h, now with 9 days. From 3 days on the gap is 4h, so 3h45 is too early and 15 minutes
// later is not. Stale is held at 1h and shown at 4h after the expired reminder. With 15 days left,
// past the 14-day lead, nothing is due even 100h on.
TEST(PasswordReminder, CadenceTable) {
  PwExpiryState stale = expiring(-30);
  stale.passwordStale = true;
  struct Step {
    Duration after;  // since the previous step
    PwExpiryState state;
    const char* title;  // nullptr: no reminder
    const char* text;
  };
  const std::vector<Step> steps = {
      {0s, expiring(10), "Password expiring",
       "Your password expires in 10 days. Open the tray menu → RMM → Change Password."},
      {15min, expiring(10), nullptr, nullptr},
      {19h, expiring(10), nullptr, nullptr},
      {45min, expiring(9), "Password expiring",
       "Your password expires in 9 days. Open the tray menu → RMM → Change Password."},
      {4h, expiring(3), "Password expiring",
       "Your password expires in 3 days. Open the tray menu → RMM → Change Password."},
      {3h + 45min, expiring(3), nullptr, nullptr},
      {15min, expiring(1), "Password expiring",
       "Your password expires tomorrow. Open the tray menu → RMM → Change Password."},
      {4h, expiring(0), "Password expiring",
       "Your password expires today. Open the tray menu → RMM → Change Password."},
      {4h, expiring(-2), "Password expiring",
       "Your password has expired. Open the tray menu → RMM → Change Password to set a new one."},
      {1h, stale, nullptr, nullptr},
      {3h, stale, "Password out of sync",
       "Your password was changed outside the system. Open the tray menu and use Change Password to re-sync "
       "it "
       "everywhere."},
      {3h, stale, nullptr, nullptr},
      {100h, expiring(15), nullptr, nullptr},
  };
  // Empty at first, so the first row is judged as if no reminder had ever been shown.
  std::optional<MonoTime> last;
  // Starts at 1000 hours, well away from the clock origin; the origin case is tested on its own
  // below.
  MonoTime now{std::chrono::hours(1000)};
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    now += s.after;
    auto due = pwReminderDue(s.state, last, now);
    if (!s.title) {
      EXPECT_FALSE(due);
      continue;
    }
    ASSERT_TRUE(due);
    EXPECT_EQ(due->title, s.title);
    EXPECT_EQ(due->text, s.text);
    // Only a shown reminder restarts the wait, so held-back rows leave the previous time in place.
    last = now;
  }
}

// No previous reminder and a MonoTime of zero: the reminder must still be due.
TEST(PasswordReminder, FirstReminderIsNeverHeldBack) {
  // A monotonic reading near its origin must not look like "a reminder was just shown".
  EXPECT_TRUE(pwReminderDue(expiring(5), std::nullopt, MonoTime{}));
}

// Rows show that a blank expires_at leaves hasExpiry false while enabled and days_left are still
// read. A wrongly typed lead_days after enabled keeps enabled but loses both expiry and days left.
// Unparseable text gives every field its default.
TEST(PasswordExpiryFile, Reading) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    bool enabled, hasExpiry;
    int64_t daysLeft;
  };
  const std::vector<Case> cases = {
      {"missing", "", false, false, 0},
      {"whole", R"({"enabled":true,"lead_days":14,"expires_at":"2027-01-01","days_left":4})", true, true, 4},
      {"blank expiry", R"({"enabled":true,"expires_at":"  ","days_left":4,"password_stale":true})", true,
       false, 4},
      {"damaged after enabled", R"({"enabled":true,"lead_days":"x","expires_at":"2027-01-01"})", true, false,
       0},
      {"not JSON", "{enabled", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    // An empty text skips writing, which is how the missing-file row is produced.
    if (!c.text.empty()) t.writeInstallFile("pw_expiry.json", c.text);
    PwExpiryState s = readPwExpiry(*t.app);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.hasExpiry, c.hasExpiry);
    EXPECT_EQ(s.daysLeft, c.daysLeft);
  }
}

TEST(PasswordExpiryWatcher, ItemFollowsTheFile) {
  TestApp t;
  systray::Item item = t.tray.addMenuItem("Change Password...", "");
  item.hide();
  t.app->menu.changePasswordMenuItem = item;
  t.writeInstallFile(
      "pw_expiry.json",
      R"({"enabled":true,"lead_days":14,"urgent_days":3,"expires_at":"2027-01-01","days_left":10})");
  // go runs the watcher as its own task, so the checks poll with eventually instead of waiting for
  // a return.
  t.app->go([&] { watchPwExpiry(*t.app); });
  ASSERT_TRUE(test::eventually([&] { return !item.hidden() && test::notices(t).size() == 1; }))
      << "the first pass runs at once";
  t.writeInstallFile("pw_expiry.json", R"({"enabled":false,"expires_at":"2027-01-01","days_left":0})");
  // The clock moves only once the watcher is parked in its sleep; advancing earlier could pass
  // before the sleep starts and never wake it.
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  // After 15 minutes the watcher reads the disabled file and hides the item, and the notice count
  // stays at one.
  t.clock.advance(15min);
  EXPECT_TRUE(test::eventually([&] { return item.hidden(); }));
  EXPECT_EQ(test::notices(t).size(), 1u);
}

// maybePwToast keeps its last-shown time between calls on the same app. At 10 days left, 19h59
// holds the reminder back. A 48h wall-clock step still holds it back, so the gap is measured on
// the monotonic clock, and one more minute reaches 20h.
TEST(PasswordExpiryWatcher, ReminderCadenceOnTheClock) {
  TestApp t;
  const PwExpiryState state = expiring(10);
  maybePwToast(*t.app, state);
  EXPECT_EQ(test::notices(t).size(), 1u);
  t.clock.advance(19h + 59min);
  maybePwToast(*t.app, state);
  EXPECT_EQ(test::notices(t).size(), 1u);
  // Wall time jumping ahead (a clock change) does not bring the next reminder forward.
  t.clock.stepWall(48h);
  maybePwToast(*t.app, state);
  EXPECT_EQ(test::notices(t).size(), 1u);
  t.clock.advance(1min);
  maybePwToast(*t.app, state);
  EXPECT_EQ(test::notices(t).size(), 2u);

  // A reminder dropped by the notification gap still counts: the next waits for the cadence.
  t.clock.advance(20h);
  showNotification(*t.app, "Vantor Agent", "something else");
  maybePwToast(*t.app, state);
  EXPECT_EQ(test::notices(t).size(), 3u) << "only the other notice was posted";
  t.clock.advance(1min);
  maybePwToast(*t.app, state);
  EXPECT_EQ(test::notices(t).size(), 3u);
}

// The rows show that the trimmed reply is opened only when it is an https address with a 2xx
// status. Any other reply is shown as a notice instead, with the status line standing in for an
// empty body. The long refusal is cut to 228 of its 60,000 x's with ... appended, and its line
// break becomes an escaped \n.
TEST(ChangePassword, AgentReplies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string opens;   // empty: nothing opened
    std::string notice;  // empty: none
  };
  const std::vector<Case> cases = {
      {"https address opened, nothing said", 200, "  https://s.example/pw?session=abc\n",
       "https://s.example/pw?session=abc", ""},
      {"http address is shown, not opened", 200, "http://s.example/pw", "", "http://s.example/pw"},
      {"500 with an empty body: the status line", 500, "", "", "500 Internal Server Error"},
      {"refusal text", 403, "not allowed\n", "", "not allowed"},
      // The line break shown as \n, whose backslash the AppleScript text doubles.
      {"long refusal: one short line", 403, "not\nallowed " + std::string(60'000, 'x'), "",
       "not\\\\nallowed " + std::string(228, 'x') + "..."},
      {"https text with an error status", 502, "https://s.example/pw", "", "https://s.example/pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer agent(LoopbackServer::reply(c.status, c.body, "text/plain"));
    // The loopback server's address becomes the agent endpoint, so the request lands on it.
    TestApp t({}, Endpoints{agent.base()});
    doChangePassword(*t.app);
    ASSERT_EQ(agent.seen().size(), 1u);
    EXPECT_EQ(agent.seen()[0].path, "/run-command");
    EXPECT_EQ(agent.seen()[0].body, R"({"cmd":"__PW_CHANGE_URL__"})");
    if (c.opens.empty()) {
      EXPECT_THAT(test::opened(t), IsEmpty());
    } else {
      EXPECT_THAT(test::opened(t), ElementsAre(ElementsAre(c.opens)));
    }
    if (c.notice.empty()) {
      EXPECT_THAT(test::notices(t), IsEmpty());
    } else {
      EXPECT_THAT(test::notices(t), ElementsAre(test::notice("Change Password", c.notice)));
    }
  }
  // With no listener the notice names the default agent address, localhost:48620.
  TestApp t;  // nothing listens
  doChangePassword(*t.app);
  EXPECT_THAT(test::notices(t), ElementsAre(test::notice("Change Password",
                                                         "failed: agent not responding on localhost:48620")));
}

}  // namespace
}  // namespace vt
