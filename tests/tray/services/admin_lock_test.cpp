/*
 * Exercises the admin unlock flow against fakes. Each test sets the configured digest and scripts
 * the command runner so that the password dialog returns a chosen answer. It then calls
 * handleAdminUnlock or a related entry point and checks the unlock state, the osascript
 * notification scripts, the menu titles and the captured log lines. A fake clock drives expiry
 * through advance and stepWall, so unlock lengths are checked to the exact tick. The fixture
 * installs a capturing log sink in SetUp and restores the previous one in TearDown, after
 * background tasks have been stopped and drained.
 */
#include "services/admin_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "services/visibility.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/polling.h"

namespace vt {
namespace {

using test::eventually;

// SHA-256 of "hunter2".
constexpr const char* kHash = "f52fbd32b2b3b86ff88ef6c490628285f482af15ddcb29541f94bcf526a3f6c7";

struct AdminFixture : ::testing::Test {
  test::TestApp t;
  // Bound after t because members are initialised in declaration order; placed above t it would
  // dereference an app that does not yet exist.
  App& app = *t.app;
  std::shared_ptr<test::LogLines> log = std::make_shared<test::LogLines>();
  // Holds the sink that was active before SetUp, so TearDown can put logging back where it was for
  // later tests.
  std::shared_ptr<LogSink> previous;

  void SetUp() override {
    previous = setLogSink(log);
    // The admin and diagnostics items must exist before any handler runs, because unlock and
    // relock retitle the admin item and show or hide diagnostics; diagnostics starts hidden,
    // matching locked mode.
    app.menu.menuAdmin = t.tray.addMenuItem("Admin Locked — click to unlock", "");
    app.menu.menuDiagnostics = t.tray.addMenuItem("Diagnostics", "");
    app.menu.menuDiagnostics.hide();
  }
  void TearDown() override {
    app.stop.requestStop();  // ends a watcher started by the test
    // Tasks are drained after the stop request so a running watcher can leave its loop, and before
    // the sink is restored so their log lines still land in this test's capture.
    app.tasks.wait();
    setLogSink(previous);
  }

  void configureHash(const std::string& hash) {
    // trayConfig is shared with the handlers, so it is written under stateMu like every other read
    // or write of app state here.
    std::lock_guard lock(app.stateMu);
    app.trayConfig.adminPasswordHash = hash;
  }
  // The password dialog answers with text; notifications succeed silently.
  void dialogAnswers(CommandResult r) {
    t.runner.setScript([r](const CommandSpec& job) {
      // rfind with position 0 is a prefix test: only two-argument jobs whose script starts with
      // "display dialog" get the scripted answer, and every other job, notifications included,
      // succeeds with no output.
      if (job.args.size() == 2 && job.args[1].rfind("display dialog", 0) == 0) return r;
      return test::RecordingRunner::success();
    });
  }
  void typePassword(const std::string& pw) {
    // Builds a reply in the dialog's result shape; the leading-blank case below shows that
    // everything after "text returned:" counts as the password.
    dialogAnswers(test::RecordingRunner::success("button returned:OK, text returned:" + pw + "\n"));
  }
  // Scripts run so far, after the notification tasks have finished.
  std::vector<std::string> scripts() {
    // Notifications are posted from background tasks, so reading the recorded calls before wait
    // could miss some of them.
    app.tasks.wait();
    std::vector<std::string> out;
    // at(1) throws instead of reading past the end if an osascript call ever carries fewer than
    // two arguments.
    for (const auto& c : t.runner.callsTo("osascript")) out.push_back(c.job.args.at(1));
    return out;
  }
  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    for (const auto& s : scripts())
      if (s.rfind("display notification", 0) == 0) out.push_back(s);
    return out;
  }
  static std::string notice(const std::string& text) {
    return "display notification \"" + text + "\" with title \"Vantor Agent\"";
  }
  bool unlocked() {
    std::lock_guard lock(app.stateMu);
    // Called with stateMu held; the result depends on the fake clock as well as the flag, as the
    // expiry tests below show.
    return adminUnlockedLocked(app);
  }
};

// Table of dialog outcomes: an upper-case configured digest still matches, a blank before the
// answer or before the digest never matches, and an empty answer or a cancel changes nothing,
// posting no notice and writing no log line.
TEST_F(AdminFixture, AnswersToThePasswordDialog) {
  struct Case {
    const char* name;
    std::string configured;
    CommandResult answer;
    bool unlocks;
    std::vector<std::string> notices;
    const char* logLine;  // expected, or nullptr for no log line
  } cases[] = {
      {"correct",
       kHash,
       test::RecordingRunner::success("button returned:OK, text returned:hunter2\n"),
       true,
       {notice("Admin mode unlocked for 5m0s.")},
       "Admin unlocked until "},
      {"configured digest in upper case",
       "F52FBD32B2B3B86FF88EF6C490628285F482AF15DDCB29541F94BCF526A3F6C7",
       test::RecordingRunner::success("button returned:OK, text returned:hunter2\n"),
       true,
       {notice("Admin mode unlocked for 5m0s.")},
       "Admin unlocked until "},
      {"wrong",
       kHash,
       test::RecordingRunner::success("button returned:OK, text returned:hunter3\n"),
       false,
       {notice("Incorrect password.")},
       "Admin unlock failed — password mismatch"},
      {"leading blank is part of the password",
       kHash,
       test::RecordingRunner::success("button returned:OK, text returned: hunter2\n"),
       false,
       {notice("Incorrect password.")},
       "Admin unlock failed — password mismatch"},
      {"digest with blanks never matches",
       std::string(" ") + kHash,
       test::RecordingRunner::success("button returned:OK, text returned:hunter2\n"),
       false,
       {notice("Incorrect password.")},
       "Admin unlock failed — password mismatch"},
      {"empty answer",
       kHash,
       test::RecordingRunner::success("button returned:OK, text returned:\n"),
       false,
       {},
       nullptr},
      {"cancelled", kHash, test::RecordingRunner::failure(1, "User canceled. (-128)"), false, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Every case starts locked, so an unlock left by an earlier case cannot make a later case
      // pass.
      std::lock_guard lock(app.stateMu);
      app.adminUnlocked = false;
      app.adminUntil = MonoTime{};
    }
    {
      // The notification records are reset as well, so each case starts from the same notification
      // state as the first one.
      std::lock_guard lock(app.notifMu);
      app.notifLastByText.clear();
      app.notifLastAny = MonoTime{};
    }
    t.runner.clear();
    // Remembering the log length lets the checks below look only at lines this case added.
    auto before = log->lines().size();
    configureHash(c.configured);
    dialogAnswers(c.answer);

    handleAdminUnlock(app);

    EXPECT_EQ(unlocked(), c.unlocks);
    EXPECT_EQ(notifications(), c.notices);
    auto lines = log->lines();
    // The cast turns the size_t count into a signed iterator offset; with 3 lines before and 4
    // after, added holds just the fourth.
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    if (c.logLine) {
      // Each outcome that logs writes exactly one line, so the substring check runs on that line
      // alone.
      ASSERT_EQ(added.size(), 1u);
      EXPECT_NE(added[0].find(c.logLine), std::string::npos) << added[0];
    } else {
      EXPECT_TRUE(added.empty());
    }
    // "hunter" covers both the right and the wrong answer, so neither password may appear in any
    // line the case added.
    for (const auto& l : added) EXPECT_EQ(l.find("hunter"), std::string::npos) << "password logged";
  }
}

TEST_F(AdminFixture, PasswordDialogText) {
  configureHash(kHash);
  typePassword("hunter2");
  handleAdminUnlock(app);
  auto all = scripts();
  ASSERT_FALSE(all.empty());
  // The whole script is compared, so any change to the prompt, the hidden answer, the button list
  // or the default button fails here.
  EXPECT_EQ(
      all[0],
      "display dialog \"Enter maintenance password:\" with title \"Vantor Agent — Admin\" default answer "
      "\"\" with hidden answer buttons {\"Cancel\",\"OK\"} default button \"OK\"");
}

TEST_F(AdminFixture, NoDigestConfiguredShowsNoDialog) {
  configureHash("");
  handleAdminUnlock(app);
  // With no digest configured, the only osascript call is this notice: no dialog is shown at all.
  EXPECT_EQ(scripts(), std::vector<std::string>{
                           notice("No admin password is configured for this customer. Ask your RMM admin "
                                  "to set one at Settings → Agent Menu → Tray Policy.")});
  EXPECT_FALSE(unlocked());
}

TEST_F(AdminFixture, UnlockShowsCountdownAndDiagnostics) {
  configureHash(kHash);
  typePassword("hunter2");
  handleAdminUnlock(app);
  // The fake clock stands still: exactly five minutes are left (with a real clock a moment has
  // passed and the title reads 4m).
  EXPECT_EQ(app.menu.menuAdmin.title(), "Unlocked (5m)");
  // One millisecond later the remaining time is 4m59.999s; the title floors it to whole minutes
  // once applyVisibilityPolicy redraws the menu.
  t.clock.advance(1ms);
  applyVisibilityPolicy(app);
  EXPECT_EQ(app.menu.menuAdmin.title(), "Unlocked (4m)");
  EXPECT_FALSE(app.menu.menuDiagnostics.hidden());
  EXPECT_TRUE(log->contains("Admin unlocked until "));
}

TEST_F(AdminFixture, RemainingTexts) {
  struct Case {
    bool flag;
    Duration left;
    const char* want;
  } cases[] = {
      {true, 5min, "5m"}, {true, 299s, "4m"}, {true, 61s, "1m"}, {true, 60s, "60s"},  {true, 59500ms, "59s"},
      {true, 1s, "1s"},   {true, 0s, "0s"},   {true, -3s, "0s"}, {false, 4min, "0s"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(app.stateMu);
      app.adminUnlocked = c.flag;
      // adminUntil is set relative to the fake monotonic clock, so each case's remaining time is
      // exact.
      app.adminUntil = t.clock.mono() + c.left;
    }
    EXPECT_EQ(adminRemaining(app), c.want) << c.left.count();
  }
}

TEST_F(AdminFixture, SecondClickRelocks) {
  configureHash(kHash);
  typePassword("hunter2");
  handleAdminUnlock(app);
  ASSERT_TRUE(unlocked());
  // Waiting for the unlock notice before clearing the runner keeps it out of the calls checked
  // after the relock.
  app.tasks.wait();
  // One minute in, the unlock is still running, so the second click takes the relock path rather
  // than the dialog.
  t.clock.advance(1min);
  t.runner.clear();
  handleAdminUnlock(app);
  EXPECT_FALSE(unlocked());
  {
    std::lock_guard lock(app.stateMu);
    EXPECT_EQ(app.adminUntil, MonoTime{});
  }
  EXPECT_EQ(scripts(), std::vector<std::string>{notice("Admin mode locked.")}) << "no dialog on relock";
  EXPECT_EQ(app.menu.menuAdmin.title(), "Locked");
  EXPECT_TRUE(app.menu.menuDiagnostics.hidden());
  EXPECT_TRUE(log->contains("Admin manually relocked"));
}

TEST_F(AdminFixture, ExpiredUnlockAsksForThePasswordAgain) {
  configureHash(kHash);
  typePassword("hunter2");
  handleAdminUnlock(app);
  t.clock.advance(5min);
  // Expiry is inclusive: once the clock reaches adminUntil, the admin state reads as locked.
  EXPECT_FALSE(unlocked()) << "at adminUntil the unlock is over";
  app.tasks.wait();
  t.runner.clear();
  typePassword("wrong");
  handleAdminUnlock(app);
  auto all = scripts();
  ASSERT_FALSE(all.empty());
  // After expiry a click must open the dialog again instead of relocking an unlock that has
  // already ended.
  EXPECT_EQ(all[0].rfind("display dialog", 0), 0u);
}

TEST_F(AdminFixture, UnlockLastsFiveMinutesOfElapsedTime) {
  configureHash(kHash);
  // The wall clock is stepped back an hour in one pass and forward an hour in the next; in both
  // passes the unlock must end exactly 5min after it began on the monotonic clock.
  for (Duration step : {Duration(-1h), Duration(1h)}) {
    typePassword("hunter2");
    handleAdminUnlock(app);
    ASSERT_TRUE(unlocked());
    t.clock.stepWall(step);
    EXPECT_TRUE(unlocked()) << "a stepped wall clock neither ends nor stretches the unlock";
    // Trace: the unlock ends at start+5min; at start+4m59s it is still on, and the extra 1s
    // reaches the end, which counts as locked.
    t.clock.advance(5min - 1s);
    EXPECT_TRUE(unlocked());
    t.clock.advance(1s);
    EXPECT_FALSE(unlocked());
    app.tasks.wait();
    t.runner.clear();
  }
}

TEST_F(AdminFixture, CheckOrWarn) {
  // Locked by default, so the check fails and posts the admin-mode warning.
  EXPECT_FALSE(adminCheckOrWarn(app));
  EXPECT_EQ(
      notifications(),
      std::vector<std::string>{notice(
          "This action requires admin mode. Click 'Admin Unlock' and enter the maintenance password.")});
  // The warning answers the click: the same one a minute later is shown again.
  t.clock.advance(1min);
  EXPECT_FALSE(adminCheckOrWarn(app));
  EXPECT_EQ(notifications().size(), 2u);

  {
    std::lock_guard lock(app.stateMu);
    app.adminUnlocked = true;
    // An unlock with 10s left; advancing the clock by those 10s reaches the end, so the check
    // fails even though adminUnlocked stays true.
    app.adminUntil = t.clock.mono() + 10s;
  }
  EXPECT_TRUE(adminCheckOrWarn(app));
  t.clock.advance(10s);
  EXPECT_FALSE(adminCheckOrWarn(app)) << "expired while the flag is still set";
}

TEST_F(AdminFixture, WatcherRelocksAfterExpiry) {
  // The watcher sleeps for this interval between checks; 5min+15s below therefore covers the
  // expiry plus one full sleep.
  app.intervals.adminWatch = 15s;
  configureHash(kHash);
  typePassword("hunter2");
  handleAdminUnlock(app);
  app.tasks.wait();
  t.runner.clear();
  const MonoTime until = [&] {
    std::lock_guard lock(app.stateMu);
    return app.adminUntil;
  }();

  app.go([this] { adminLockWatcher(app); });
  // Advancing the clock before the watcher sleeps on it could leave the sleep unwoken, so the test
  // waits for exactly one sleeper first.
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  t.clock.advance(5min + 15s);
  ASSERT_TRUE(eventually([&] { return log->contains("Admin mode auto-locked (TTL expired)"); }));
  {
    std::lock_guard lock(app.stateMu);
    EXPECT_FALSE(app.adminUnlocked);
    EXPECT_EQ(app.adminUntil, until) << "adminUntil is left as it was";
  }
  EXPECT_TRUE(eventually([&] { return app.menu.menuAdmin.title() == "Locked"; }));
  // notifications() waits for all tasks, which would block on a watcher still looping, so the stop
  // is requested before it.
  app.stop.requestStop();
  EXPECT_TRUE(notifications().empty()) << "no notification on an automatic relock";
}

}  // namespace
}  // namespace vt
