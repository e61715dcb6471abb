/*
 * Tests the tray's status refresh, which reads status.json from the install directory and turns it
 * into a status-menu title, a coloured icon and a tooltip. The file also tests the refresh
 * helpers, the icon images and the VPN title. Each refresh test builds a StatusFixture, writes a
 * status file timed against the fixture's clock, calls refreshStatus and compares the resulting
 * Face. Notifications are read back as the osascript commands the recording runner saw, after
 * background tasks finish. The episode flags and lastStatus on App are inspected under stateMu,
 * since refresh writes them there.
 */
#include "services/status.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <functional>
#include <set>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/textfmt.h"
#include "services/builtin_menu.h"
#include "services/dialogs.h"
#include "services/notifications.h"
#include "services/status_icons.h"
#include "support/fakes.h"
#include "support/files.h"

namespace vt {
namespace {

// Maps an icon image back to its colour name by comparing its bytes with each statusIconPNG result
// in turn. An empty image gives "none" and any unmatched image gives "other", so a failing
// expectation prints a word rather than PNG bytes.
std::string iconName(const std::vector<uint8_t>& png) {
  const std::pair<StatusIcon, const char*> names[] = {{StatusIcon::Grey, "grey"},
                                                      {StatusIcon::Green, "green"},
                                                      {StatusIcon::Amber, "amber"},
                                                      {StatusIcon::Red, "red"},
                                                      {StatusIcon::Blue, "blue"}};
  for (auto [icon, name] : names)
    if (png == statusIconPNG(icon)) return name;
  return png.empty() ? "none" : "other";
}

// What the user sees of the status: the status-menu title, the tray icon's colour name and the
// tooltip. The defaulted equality lets EXPECT_EQ compare whole faces.
struct Face {
  std::string line, icon, tooltip;
  bool operator==(const Face&) const = default;
};
// Prints a face as {line | icon | tooltip} so gtest failure messages show all three parts.
std::ostream& operator<<(std::ostream& os, const Face& f) {
  return os << "{" << f.line << " | " << f.icon << " | " << f.tooltip << "}";
}

// A tray context with the built-in menu, whose status.json a test writes relative to "now".
struct StatusFixture {
  // Nothing listens at the agent address, so the health report fails fast and falls back to its
  // file merge.
  explicit StatusFixture(std::map<std::string, std::string> env = {})
      : t(std::move(env), test::refusingAgent()) {
    // The built-in menu must exist before any refresh, because face() reads the title of its
    // status item.
    buildBuiltinMenu(app, false);
  }
  // Waits for background tasks, such as notifications posted on their own task, before the app and
  // its fakes are destroyed.
  ~StatusFixture() { app.tasks.wait(); }

  // Formats the fixture clock's reading minus d as an RFC 3339 UTC timestamp with nanoseconds. The
  // 120 s and 121 s cases rely on this reading matching the one refresh takes.
  std::string ago(Duration d) {
    return rfc3339UTCNano(
        std::chrono::duration_cast<std::chrono::nanoseconds>((t.clock.now() - d).time_since_epoch()).count());
  }
  // Later calls overwrite the same file, which is how the tests move an agent from one state to
  // the next.
  void write(const std::string& content) { t.writeInstallFile("status.json", content); }
  // Runs one refresh and returns what the tray then shows.
  Face refresh() {
    refreshStatus(app);
    return face();
  }
  Face face() {
    // The icon and tooltip come from the fake tray's snapshot, and the line comes from the status
    // menu item.
    auto snap = t.tray.snapshot();
    return {app.menu.menuStatus.title(), iconName(snap.icon), snap.tooltip};
  }
  // Notification texts posted so far (after the background tasks have finished).
  std::vector<std::string> notifications() {
    app.tasks.wait();
    std::vector<std::string> out;
    // Each posted notification is an osascript call whose last argument is the AppleScript command
    // text.
    for (const auto& c : t.runner.callsTo("osascript")) out.push_back(c.job.args.back());
    return out;
  }

  test::TestApp t;
  // Refers into t, so t must be declared before it, because members are initialised in declaration
  // order.
  App& app = *t.app;
};

// Maps status.json contents to the expected face. Each case gets a fresh fixture with its own
// environment, so no flag or record carries over from one case to the next.
TEST(StatusRefresh, StateTable) {
  using Write = std::function<std::string(StatusFixture&)>;
  struct Case {
    const char* name;
    Write status;  // null: no status.json
    Face want;
    // Extra environment for the fixture; only the VT_TARGET_AGENT_VERSION cases set it.
    std::map<std::string, std::string> env = {};
  };
  // Wraps a fixed string as a Write that ignores the fixture; only the timed cases need the
  // fixture's clock.
  auto fixed = [](std::string s) { return [s](StatusFixture&) { return s; }; };
  // When agent_version is present, connected decides between running and offline whatever status
  // says. An empty status falls back to state. update_progress is clamped to 0..100, so 150 shows
  // 100% and -5 shows 0%, and a null value drops the figure. An error message replaces the word in
  // the line but not in the tooltip. Unknown or differently cased words show grey, with no state
  // in the tooltip.
  const Case cases[] = {
      {"missing", nullptr, {"Agent: not installed", "grey", "Vantor Agent — not found"}},
      {"null", fixed("null"), {"Agent v? — unknown", "grey", "Vantor Agent v?"}},
      {"empty object", fixed("{}"), {"Agent v? — unknown", "grey", "Vantor Agent v?"}},
      {"offline by agent_version",
       fixed(R"({"agent_version":"2.0.1","connected":false,"status":"running"})"),
       {"Agent v2.0.1 — offline", "grey", "Vantor Agent v2.0.1"}},
      {"running by agent_version",
       fixed(R"({"agent_version":"2.0.1","connected":true,"status":"error"})"),
       {"Agent v2.0.1 — running", "green", "Vantor Agent v2.0.1 — running"}},
      {"idle",
       fixed(R"({"version":"1.9","status":"idle"})"),
       {"Agent v1.9 — running", "green", "Vantor Agent v1.9 — running"}},
      {"syncing from state",
       fixed(R"({"version":"1.9","status":"","state":"syncing"})"),
       {"Agent v1.9 — syncing", "amber", "Vantor Agent v1.9 — syncing"}},
      {"starting",
       fixed(R"({"version":"1.9","status":"starting"})"),
       {"Agent v1.9 — starting", "amber", "Vantor Agent v1.9 — starting"}},
      {"updating 42",
       fixed(R"({"version":"1.9","status":"updating","update_progress":42})"),
       {"Agent v1.9 — updating 42%", "blue", "Vantor Agent v1.9 — updating 42%"}},
      {"updating 150",
       fixed(R"({"version":"1.9","status":"updating","update_progress":150})"),
       {"Agent v1.9 — updating 100%", "blue", "Vantor Agent v1.9 — updating 100%"}},
      {"updating -5",
       fixed(R"({"version":"1.9","status":"updating","update_progress":-5})"),
       {"Agent v1.9 — updating 0%", "blue", "Vantor Agent v1.9 — updating 0%"}},
      {"updating without figure",
       fixed(R"({"version":"1.9","status":"updating","update_progress":null})"),
       {"Agent v1.9 — updating", "blue", "Vantor Agent v1.9 — updating"}},
      {"error with message",
       fixed(R"({"version":"1.9","status":"error","message":"disk full"})"),
       {"Agent v1.9 — disk full", "red", "Vantor Agent v1.9 — error"}},
      {"error without message",
       fixed(R"({"version":"1.9","status":"error"})"),
       {"Agent v1.9 — error", "red", "Vantor Agent v1.9 — error"}},
      {"other word",
       fixed(R"({"version":"1.9","status":"paused"})"),
       {"Agent v1.9 — paused", "grey", "Vantor Agent v1.9"}},
      {"words are case-sensitive",
       fixed(R"({"version":"1.9","status":"Running"})"),
       {"Agent v1.9 — Running", "grey", "Vantor Agent v1.9"}},
      {"updated 120 s ago is fresh",
       [](StatusFixture& f) {
         // 120 s old is still fresh and 121 s is stale, so the not-responding limit lies between
         // the two. A stale file turns the icon red and drops the version from the tooltip.
         return R"({"version":"1.9","status":"running","updated":")" + f.ago(120s) + R"("})";
       },
       {"Agent v1.9 — running", "green", "Vantor Agent v1.9 — running"}},
      {"updated 121 s ago is stale",
       [](StatusFixture& f) {
         return R"({"version":"1.9","status":"running","updated":")" + f.ago(121s) + R"("})";
       },
       {"Agent v1.9 — NOT RESPONDING", "red", "Vantor Agent — NOT RESPONDING"}},
      {"updated without T never stale",
       fixed(R"({"version":"1.9","status":"running","updated":"2001-01-01 00:00:00"})"),
       {"Agent v1.9 — running", "green", "Vantor Agent v1.9 — running"}},
      {"check-in 600 s ago reaches the server",
       [](StatusFixture& f) {
         // A check-in exactly 600 s old still counts as reaching the server.
         return R"({"agent_version":"2.0","connected":true,"last_checkin":")" + f.ago(600s) + R"("})";
       },
       {"Agent v2.0 — running", "green", "Vantor Agent v2.0 — running"}},
      {"check-in 601 s ago is unreachable",
       [](StatusFixture& f) {
         // At 601 s the agent counts as unreachable, and the gap is humanised to whole minutes, so
         // 601 s shows as "10m".
         return R"({"agent_version":"2.0","connected":true,"last_checkin":")" + f.ago(601s) + R"("})";
       },
       {"Agent v2.0 — reporting locally, server unreachable (10m)", "amber",
        "Vantor Agent v2.0 — server unreachable for 10m. Network or sync-server may be down."}},
      {"check-in without zone is UTC",
       [](StatusFixture& f) {
         // Rebuilds the timestamp as date, a space and time, with no zone, no fraction and
         // surrounding blanks. substr(0, 10) is YYYY-MM-DD and substr(11, 8) is hh:mm:ss. Read as
         // UTC, the check-in is 2 h 5 min old and shows as "2h".
         std::string t = f.ago(2h + 5min);
         return R"({"version":"2.0","status":"idle","last_checkin":"  )" + t.substr(0, 10) + " " +
                t.substr(11, 8) + R"(  "})";
       },
       {"Agent v2.0 — reporting locally, server unreachable (2h)", "amber",
        "Vantor Agent v2.0 — server unreachable for 2h. Network or sync-server may be down."}},
      {"stale wins over unreachable",
       [](StatusFixture& f) {
         // An update 5 min old is already stale, and the stale state is shown instead of the 2 h
         // check-in gap.
         return R"({"version":"2.0","status":"idle","updated":")" + f.ago(5min) + R"(","last_checkin":")" +
                f.ago(2h) + R"("})";
       },
       {"Agent v2.0 — NOT RESPONDING", "red", "Vantor Agent — NOT RESPONDING"}},
      {"unparseable check-in is skipped",
       fixed(R"({"version":"2.0","status":"idle","last_checkin":"yesterday"})"),
       {"Agent v2.0 — running", "green", "Vantor Agent v2.0 — running"}},
      {"upgrade marker on idle",
       fixed(R"({"version":"2.0","status":"idle","target_version":" 2.1 "})"),
       {"\u2191 Agent v2.0 — running", "green", "Vantor Agent v2.0 — running"}},
      {"upgrade marker on syncing",
       fixed(R"({"version":"2.0","status":"syncing","target_version":"1.0"})"),
       {"\u2191 Agent v2.0 — syncing", "amber", "Vantor Agent v2.0 — syncing"}},
      {"no marker on starting",
       fixed(R"({"version":"2.0","status":"starting","target_version":"2.1"})"),
       {"Agent v2.0 — starting", "amber", "Vantor Agent v2.0 — starting"}},
      {"no marker without a version",
       fixed(R"({"status":"idle","target_version":"2.1"})"),
       {"Agent v? — running", "green", "Vantor Agent v? — running"}},
      {"marker from the environment",
       fixed(R"({"version":"2.0","status":"idle","target_version":"  "})"),
       {"\u2191 Agent v2.0 — running", "green", "Vantor Agent v2.0 — running"},
       {{"VT_TARGET_AGENT_VERSION", " 2.2 "}}},
      {"environment names the running version",
       fixed(R"({"version":"2.0","status":"idle"})"),
       {"Agent v2.0 — running", "green", "Vantor Agent v2.0 — running"},
       {{"VT_TARGET_AGENT_VERSION", "2.0"}}},
  };
  // In the marker cases, the up arrow is added for idle and syncing when a trimmed target version
  // is set, taken from VT_TARGET_AGENT_VERSION when the file's value is blank. The arrow is left
  // out for starting, when there is no running version, and when the environment names the running
  // version.
  for (const auto& tc : cases) {
    StatusFixture f(tc.env);
    if (tc.status) f.write(tc.status(f));
    EXPECT_EQ(f.refresh(), tc.want) << tc.name;
    // In every state of the table the icon is set as a full-colour image, never as a template
    // image.
    EXPECT_FALSE(f.t.tray.snapshot().templateIcon) << tc.name;
  }
}

// Once status.json is gone, the stored record is reset, so the LAN address from the last good file
// does not linger and the effective state falls back to unknown.
TEST(StatusRefresh, MissingFileClearsTheRecord) {
  StatusFixture f;
  f.write(R"({"agent_version":"2.0","connected":true,"lan_ip":"10.0.0.5"})");
  f.refresh();
  std::remove(f.app.paths.statusPath.c_str());
  f.refresh();
  // lastStatus is shared with the refresh code and is read under stateMu.
  std::lock_guard lock(f.app.stateMu);
  EXPECT_TRUE(f.app.lastStatus.lanIP.empty());
  EXPECT_EQ(f.app.lastStatus.EffectiveState(), "unknown");
}

// Unlike a missing file, content that is not a usable status object keeps the last record and
// agent state. Only the line and icon change, while the tooltip still reports the last good state.
TEST(StatusRefresh, UnreadableContentKeepsTooltipAndRecord) {
  // Empty text, a string pid, a number for connected, an array, cut-off JSON and a bare string
  // each count as unreadable.
  const char* bad[] = {"", "{\"pid\":\"12\"}", "{\"connected\":1}", "[1,2]", "{\"version\":", "\"text\""};
  for (const char* content : bad) {
    StatusFixture f;
    f.write(R"({"agent_version":"2.0","connected":true,"lan_ip":"10.0.0.5"})");
    f.refresh();
    f.write(content);
    EXPECT_EQ(f.refresh(), (Face{"Agent: status unreadable", "red", "Vantor Agent v2.0 — running"}))
        << content;
    std::lock_guard lock(f.app.stateMu);
    EXPECT_EQ(f.app.lastStatus.lanIP, "10.0.0.5") << content;
    EXPECT_EQ(f.app.lastAgentState, "running") << content;
  }
}

// However valid its content, a file past the cap is not read: the tray shows what it shows for a
// file it cannot read, and a file of exactly the cap is read as usual.
TEST(StatusRefresh, OversizedFileCountsAsUnreadable) {
  StatusFixture f;
  const std::string status = R"({"agent_version":"2.0","connected":true,"lan_ip":"10.0.0.5"})";
  const Face running{"Agent v2.0 — running", "green", "Vantor Agent v2.0 — running"};
  f.write(status);
  ASSERT_EQ(f.refresh(), running);
  // Content one byte past kAgentFileMaxBytes is treated as no file at all: the face is the
  // not-installed one and the record is cleared.
  f.write(test::paddedPast(status, kAgentFileMaxBytes));
  EXPECT_EQ(f.refresh(), (Face{"Agent: not installed", "grey", "Vantor Agent — not found"}));
  {
    std::lock_guard lock(f.app.stateMu);
    EXPECT_TRUE(f.app.lastStatus.lanIP.empty());
  }
  // Padding past cap − 1 gives a file of exactly the cap, which is still read, so the limit is
  // inclusive.
  f.write(test::paddedPast(status, kAgentFileMaxBytes - 1));
  EXPECT_EQ(f.refresh(), running);
}

// An episode starts on the first stale refresh and ends only on a fresh one. Within an episode the
// notice is posted once, however long it lasts, and a fresh file clears the flag so the next stale
// spell posts again.
TEST(StatusRefresh, NotRespondingNotifiesOncePerEpisode) {
  StatusFixture f;
  const std::string text = "Agent is not responding. Use Admin Unlock → Restart Agent from the tray menu.";
  auto stale = [&] {
    f.write(R"({"version":"1.0","status":"running","updated":")" + f.ago(10min) + R"("})");
  };
  auto fresh = [&] { f.write(R"({"version":"1.0","status":"running","updated":")" + f.ago(1s) + R"("})"); };

  stale();
  f.refresh();
  EXPECT_TRUE(f.app.notRespondingNotified);
  // Ten more minutes of staleness is still the same episode and posts nothing new.
  f.t.clock.advance(10min);
  stale();
  f.refresh();
  // A missing or unreadable file neither ends nor restarts the episode.
  std::remove(f.app.paths.statusPath.c_str());
  f.refresh();
  f.write("");
  f.refresh();
  EXPECT_TRUE(f.app.notRespondingNotified);
  stale();
  f.refresh();
  // After four stale, missing or unreadable refreshes there is still exactly one notice.
  EXPECT_EQ(f.notifications(),
            std::vector<std::string>{"display notification \"" + text + "\" with title \"Vantor Agent\""});

  // A file updated 1 s ago ends the episode and clears the flag.
  fresh();
  f.refresh();
  EXPECT_FALSE(f.app.notRespondingNotified);
  // Moving past the notification throttle keeps the second episode's notice from being dropped.
  f.t.clock.advance(10min);
  stale();
  f.refresh();
  EXPECT_EQ(f.notifications().size(), 2u);
}

TEST(StatusRefresh, ServerUnreachableNotifiesOncePerEpisode) {
  StatusFixture f;
  // checkinAge sets last_checkin for reachability, and updatedAge sets updated for staleness.
  auto write = [&](Duration checkinAge, Duration updatedAge) {
    f.write(R"({"agent_version":"3.1","connected":true,"updated":")" + f.ago(updatedAge) +
            R"(","last_checkin":")" + f.ago(checkinAge) + R"("})");
  };
  // A check-in 11 min old with a fresh update: the server is unreachable, and its notice is posted
  // with the gap as "11m".
  write(11min, 1s);
  f.refresh();
  EXPECT_TRUE(f.app.serverUnreachableNotified);
  // Still unreachable, so this is the same episode and nothing new is posted.
  write(12min, 1s);
  f.refresh();
  // A stale spell in between neither ends nor restarts the episode.
  f.t.clock.advance(1min);
  // An update 5 min old makes the file stale. The stale state shows over unreachable and posts its
  // own not-responding notice.
  write(13min, 5min);
  EXPECT_EQ(f.refresh().line, "Agent v3.1 — NOT RESPONDING");
  // The file is fresh again but the check-in is still old, so the unreachable episode goes on
  // without a second notice.
  write(14min, 1s);
  f.refresh();
  auto posted = f.notifications();
  // The unreachable one and the not-responding one; each is posted on a task of its own, so
  // a busy machine may hand them over in either order.
  ASSERT_EQ(posted.size(), 2u);
  // Counts the notices containing text; exactly one match is required, whatever order the two
  // arrived in.
  const auto postedOnce = [&](const std::string& text) {
    return std::count_if(posted.begin(), posted.end(),
                         [&](const std::string& p) { return p.find(text) != std::string::npos; }) == 1;
  };
  EXPECT_TRUE(postedOnce(
      "Agent is running locally but hasn't reached the server in 11m. Click 'Restart agent now' "
      "in the tray menu."));
  EXPECT_TRUE(postedOnce("Agent is not responding."));

  // A check-in 1 min old ends the episode: the icon is green again and the flag clears.
  write(1min, 1s);
  EXPECT_EQ(f.refresh().icon, "green");
  EXPECT_FALSE(f.app.serverUnreachableNotified);
  f.t.clock.advance(10min);
  // A new unreachable spell after the throttle interval posts a third notice.
  write(20min, 1s);
  f.refresh();
  EXPECT_EQ(f.notifications().size(), 3u);
}

TEST(StatusRefresh, EpisodeNotificationDroppedByTheThrottleIsTriedAgain) {
  struct Case {
    const char* name;
    Duration checkinAge, updatedAge;
    // Member pointer to the App flag that records the episode's notice, read through
    // f.app.*c.told.
    bool App::*told;
    std::string text;
  } cases[] = {
      {"not responding", 1min, 10min, &App::notRespondingNotified, "Agent is not responding."},
      {"server unreachable", 11min, 1s, &App::serverUnreachableNotified, "hasn't reached the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusFixture f;
    auto write = [&] {
      f.write(R"({"agent_version":"3.1","status":"running","updated":")" + f.ago(c.updatedAge) +
              R"(","last_checkin":")" + f.ago(c.checkinAge) + R"("})");
    };
    // Another notification passes just before the episode starts: the throttle drops the
    // episode's own for the next 30 seconds of elapsed time.
    showNotification(f.app, "Vantor Agent", "Something else.");
    // 10 s after the other notice, still inside the throttle window, the episode's notice is
    // dropped and its flag stays false.
    f.t.clock.advance(10s);
    write();
    f.refresh();
    EXPECT_FALSE(f.app.*c.told);
    // Only the "Something else." notice has gone out.
    ASSERT_EQ(f.notifications().size(), 1u);

    // Now 35 s after the other notice and past the throttle, the still-running episode tries
    // again, posts its notice and sets its flag.
    f.t.clock.advance(25s);
    write();
    f.refresh();
    EXPECT_TRUE(f.app.*c.told);
    auto posted = f.notifications();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_NE(posted[1].find(c.text), std::string::npos) << posted[1];

    // Once posted, later refreshes in the same episode post nothing more.
    f.t.clock.advance(1min);
    write();
    f.refresh();
    EXPECT_EQ(f.notifications().size(), 2u) << "one notification per episode";
  }
}

// Entering error notifies only when an earlier refresh saw another state, so a first refresh
// already in error is silent. Recovery is announced when running or idle follows error, even after
// a not-responding spell, but not when syncing comes between them.
TEST(StatusRefresh, ErrorTransitions) {
  struct Step {
    const char* status;  // "stale" for a not-responding refresh
    const char* message;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const std::string entered = "Agent entered error state: ";
  const std::string recovered = "Agent recovered and is running normally.";
  const Case cases[] = {
      {"first refresh already in error", {{"error", "boom"}}, {}},
      {"into error and back",
       {{"running", ""}, {"error", "boom"}, {"idle", ""}},
       {entered + "boom", recovered}},
      {"into error without message", {{"syncing", ""}, {"error", ""}}, {entered}},
      {"no recovery through syncing",
       {{"running", ""}, {"error", "x"}, {"syncing", ""}, {"running", ""}},
       {entered + "x"}},
      {"recovery after a silent spell",
       {{"running", ""}, {"error", "x"}, {"stale", ""}, {"running", ""}},
       {entered + "x", recovered}},
  };
  for (const auto& tc : cases) {
    StatusFixture f;
    std::vector<std::string> posted;
    for (const auto& step : tc.steps) {
      f.t.clock.advance(10min);  // beyond the notification throttle
      // The stale step keeps the word error but dates the file an hour back, so it reads as not
      // responding while the agent state stays error.
      if (std::string(step.status) == "stale")
        f.write(R"({"version":"1","status":"error","updated":")" + f.ago(1h) + R"("})");
      else
        f.write(std::string(R"({"version":"1","status":")") + step.status + R"(","message":")" +
                step.message + R"("})");
      f.refresh();
      f.app.tasks.wait();  // each notification is posted before the clock moves on
    }
    // Not-responding notices from the stale step are filtered out, so only error and recovery
    // notices are compared.
    for (const auto& n : f.notifications())
      if (n.find("not responding") == std::string::npos) posted.push_back(n);
    ASSERT_EQ(posted.size(), tc.want.size()) << tc.name;
    for (size_t i = 0; i < posted.size(); ++i)
      EXPECT_EQ(posted[i], "display notification \"" + tc.want[i] + "\" with title \"Vantor Agent\"")
          << tc.name;
  }
}

// The agent's message is outside text: a huge one spread over lines once made osascript fail
// ("Argument list too long"), so the user heard nothing. It reaches the notice and the status
// line as one short line.
TEST(StatusRefresh, ErrorMessageIsCutToOneShortLine) {
  StatusFixture f;
  // Like the real limit on one argument of a program: a longer one cannot be started.
  f.t.runner.setScript([](const CommandSpec& job) {
    for (const auto& a : job.args)
      if (a.size() > 128 * 1024) return test::RecordingRunner::failure(126, "Argument list too long");
    return test::RecordingRunner::success();
  });
  std::string message;
  // Builds a message over 200,000 bytes spread over many lines, well past the 128 KiB argument
  // limit.
  for (int i = 0; message.size() < 200'000; ++i) message += "step " + std::to_string(i) + " failed\n";
  // Starts in running first, so the following error is a transition that posts a notice.
  f.write(R"({"version":"1","status":"running"})");
  f.refresh();
  json::Json doc{{"version", "1"}, {"status", "error"}, {"message", message}};
  f.write(doc.dump());
  const Face face = f.refresh();
  // The status line carries oneLineExcerpt of the message, and the notice carries the same excerpt
  // escaped for AppleScript.
  EXPECT_EQ(face.line, "Agent v1 — " + oneLineExcerpt(message));
  const auto posted = f.notifications();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "display notification \"Agent entered error state: " +
                           escapeAppleScript(oneLineExcerpt(message)) + "\" with title \"Vantor Agent\"");
  EXPECT_EQ(posted[0].find('\n'), std::string::npos);
}

// Reboot fields written in status.json are ignored and come from rebootPolicyStatus instead, while
// target_version and update_progress are still taken from the file.
TEST(StatusRefresh, RebootFieldsComeFromTheCachedPolicy) {
  StatusFixture f;
  f.write(R"({"version":"1","status":"idle","reboot_required":true,"can_defer":true,"policy_id":7,
             "deferral_options_minutes":[60],"target_version":"2","update_progress":5})");
  f.refresh();
  {
    std::lock_guard lock(f.app.stateMu);
    EXPECT_FALSE(f.app.lastStatus.rebootRequired);
    EXPECT_EQ(f.app.lastStatus.policyID, 0);
    EXPECT_TRUE(f.app.lastStatus.deferralOptionsMinutes.empty());
    EXPECT_EQ(f.app.lastStatus.targetVersion, "2");
    EXPECT_EQ(f.app.lastStatus.updateProgress, 5);
    f.app.rebootPolicyStatus.rebootRequired = true;
    f.app.rebootPolicyStatus.hardDeadline = "Friday";
    f.app.rebootPolicyStatus.deferralOptionsMinutes = {30, 45};
  }
  // Setting the cached policy alone does not show the reboot item; the next refresh does.
  EXPECT_TRUE(f.app.menu.menuReboot.hidden());
  f.refresh();
  std::lock_guard lock(f.app.stateMu);
  EXPECT_TRUE(f.app.lastStatus.rebootRequired);
  EXPECT_EQ(f.app.lastStatus.hardDeadline, "Friday");
  EXPECT_EQ(f.app.lastStatus.deferralOptionsMinutes, (std::vector<int64_t>{30, 45}));
  EXPECT_FALSE(f.app.menu.menuReboot.hidden());
}

// Refreshes that repeat the same status, with a NetBird file present, leave the tray's change
// count unchanged, so nothing is pushed to the tray when nothing changed.
TEST(StatusRefresh, UnchangedStatusReachesNoBackend) {
  StatusFixture f;
  f.t.writeInstallFile("netbird_status.json",
                       R"({"installed":true,"connected":true,"netbird_ip":"100.64.0.2"})");
  f.write(R"({"agent_version":"2.0","connected":true,"transport":"wss","last_checkin":")" + f.ago(30s) +
          R"(","updated":")" + f.ago(2s) + R"("})");
  f.refresh();
  const uint64_t before = f.t.tray.changeCount();
  {
    std::lock_guard lock(f.app.stateMu);
    // refreshStatusLocked is called here with stateMu already held; the refresh that follows goes
    // through refreshStatus.
    refreshStatusLocked(f.app);
  }
  f.refresh();  // with the health report's merge into the same file
  EXPECT_EQ(f.t.tray.changeCount(), before);
}

TEST(StatusRefresh, RefreshesEvenWhileBuiltInItemsAreHidden) {
  StatusFixture f;
  // The built-in items are hidden, yet the status title, icon and tooltip still update.
  hideAllLegacyMenu(f.app);
  f.write(R"({"version":"1","status":"syncing"})");
  EXPECT_EQ(f.refresh(), (Face{"Agent v1 — syncing", "amber", "Vantor Agent v1 — syncing"}));
}

// Durations are rounded down to the largest whole unit: seconds under a minute, minutes under an
// hour, hours under a day, then days. So 59.9 s gives 59s and 47h59m gives 1d. Negative durations
// appear only as whole seconds truncated toward zero: -1.5 s gives -1s and -2h gives -7200s.
TEST(StatusHelpers, HumanizeDuration) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {std::chrono::milliseconds(59'900), "59s"},
      {60s, "1m"},
      {59min + 59s, "59m"},
      {61min, "1h"},
      {23h + 59min, "23h"},
      {24h, "1d"},
      {47h + 59min, "1d"},
      {-std::chrono::milliseconds(1'500), "-1s"},
      {-2h, "-7200s"},
  };
  for (const auto& tc : cases) EXPECT_EQ(humanizeDuration(tc.d), tc.want) << tc.want;
}

// lastCheckin is parsed against a fixed now. Blanks are trimmed, a missing zone means UTC, an
// offset is honoured and fractional seconds count. A future time gives a negative age. Empty or
// unrecognised text reports found=false with a zero age.
TEST(StatusHelpers, CheckinAge) {
  const TimePoint now{std::chrono::seconds(1'800'000'000)};
  struct Case {
    const char* checkin;
    bool found;
    Duration age;
  } cases[] = {
      {"", false, 0s},
      {"   ", false, 0s},
      {"2027-01-15T08:00:00Z", true, 0s},
      {" 2027-01-15T07:59:00.250Z ", true, std::chrono::milliseconds(59'750)},
      {"2027-01-15T09:00:00+01:00", true, 0s},
      {"2027-01-15 07:50:00", true, 10min},
      {"2027-01-15T08:00:30Z", true, -30s},
      {"15/01/2027", false, 0s},
  };
  for (const auto& tc : cases) {
    AgentStatus s;
    s.lastCheckin = tc.checkin;
    auto r = checkinAgeFrom(s, now);
    EXPECT_EQ(r.found, tc.found) << tc.checkin;
    EXPECT_EQ(r.age, tc.age) << tc.checkin;
  }
}

// A NetBird file counts as present when it parses as JSON with acceptable field types. Unknown
// fields are ignored and a bare null counts as present. Empty text, non-JSON or a string for
// connected counts as absent.
TEST(StatusHelpers, NetbirdFileIsReadLeniently) {
  struct Case {
    const char* content;  // null: no file
    bool present;
  } cases[] = {
      {nullptr, false},    {"", false},
      {"not json", false}, {R"({"connected":"yes"})", false},
      {"null", true},      {R"({"installed":true,"extra":[1,2]})", true},
  };
  for (const auto& tc : cases) {
    test::TestApp t;
    if (tc.content) t.writeInstallFile("netbird_status.json", tc.content);
    EXPECT_EQ(readNetbirdStatusFile(*t.app).has_value(), tc.present) << (tc.content ? tc.content : "(none)");
  }
  test::TestApp t;
  // Content one byte past kAgentFileMaxBytes is refused before parsing.
  t.writeInstallFile("netbird_status.json", test::paddedPast(R"({"installed":true})", kAgentFileMaxBytes));
  EXPECT_FALSE(readNetbirdStatusFile(*t.app)) << "a file past the cap reads as none";
}

// Each status icon PNG decodes to a 64 by 64 RGBA image equal to drawStatusIcon's pixels. Each
// image shows a disc of its colour with a soft rim and a monogram in statusGlyphColor at the
// centre. The five images all differ.
TEST(StatusIcons, DiscGlyphAndColoursDecodeBack) {
  const std::pair<StatusIcon, RGBA> icons[] = {{StatusIcon::Grey, {139, 143, 163, 255}},
                                               {StatusIcon::Green, {70, 167, 88, 255}},
                                               {StatusIcon::Amber, {245, 166, 35, 255}},
                                               {StatusIcon::Red, {229, 72, 77, 255}},
                                               {StatusIcon::Blue, {88, 166, 255, 255}}};
  // Collects every encoded image; five distinct entries prove no two colours share bytes.
  std::set<std::vector<uint8_t>> distinct;
  for (auto [icon, colour] : icons) {
    const auto& png = statusIconPNG(icon);
    distinct.insert(png);
    // In libpng's simplified API, begin_read fills width and height. Setting format to RGBA then
    // makes finish_read write 4 bytes per pixel into a buffer sized by PNG_IMAGE_SIZE.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    ASSERT_EQ(image.width, 64u);
    ASSERT_EQ(image.height, 64u);
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
    EXPECT_EQ(px, drawStatusIcon(icon));
    auto at = [&](int x, int y) {
      // Pixels are stored row-major, so pixel (x, y) starts at byte (y*64 + x)*4; for example, (3,
      // 31) starts at (31*64 + 3)*4 = 7948.
      const uint8_t* p = &px[(static_cast<size_t>(y) * 64 + static_cast<size_t>(x)) * 4];
      return RGBA{p[0], p[1], p[2], p[3]};
    };
    // Opaque from pixel 3 to pixel 60 on both axes, transparent outside.
    for (int i : {3, 60}) {
      EXPECT_EQ(at(i, 31), colour);
      EXPECT_EQ(at(31, i), colour);
    }
    for (int i : {2, 61}) {  // the soft rim
      EXPECT_GT(at(i, 32).a, 0);
      EXPECT_LT(at(32, i).a, 255);
    }
    for (int i : {1, 62}) {
      EXPECT_EQ(at(i, 32).a, 0);
      EXPECT_EQ(at(32, i).a, 0);
    }
    EXPECT_EQ(at(0, 0).a, 0);
    EXPECT_EQ(at(63, 63).a, 0);
    // A soft rim: some edge pixels are partly covered.
    int soft = 0;
    int minX = 64, maxX = -1, minY = 64, maxY = -1;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        RGBA c = at(x, y);
        // Partly transparent pixels other than the glyph must be the disc colour at reduced alpha,
        // which is what a soft rim is. Glyph pixels are left out of this check.
        if (c.a > 0 && c.a < 255 && c != statusGlyphColor) {
          ++soft;
          EXPECT_EQ((RGBA{c.r, c.g, c.b, 255}), colour);
        }
        // Tracks the bounding box of the glyph-coloured pixels to measure the monogram.
        if (c == statusGlyphColor) {
          minX = std::min(minX, x), maxX = std::max(maxX, x);
          minY = std::min(minY, y), maxY = std::max(maxY, y);
        }
      }
    EXPECT_GT(soft, 0);
    // The monogram: about 24 x 28 pixels, centred on the disc.
    EXPECT_NEAR(maxX - minX + 1, 24, 2);
    EXPECT_NEAR(maxY - minY + 1, 28, 2);
    // Centre of the box: minX 20 and maxX 43 give (20 + 43 + 1) / 2 = 32.
    EXPECT_NEAR((minX + maxX + 1) / 2.0, 32, 1);
    EXPECT_NEAR((minY + maxY + 1) / 2.0, 32, 1);
    EXPECT_EQ(at(23, 20), statusGlyphColor);  // left stroke near the top
    EXPECT_EQ(at(32, 20), colour);            // inside the V
  }
  EXPECT_EQ(distinct.size(), 5u);
}

}  // namespace
// The title shows — when there is no status. Otherwise it checks in order: not installed, then
// paused with the suspended reason, then connected with the NetBird IP when one is set, and
// finally disconnected with the reason or else the error. A 70-character error is cut to 57
// characters followed by "...".
TEST(VPNStatusTitle, EachStateAndTheLongReasonCut) {
  const std::string err70(70, 'e');
  struct Case {
    std::optional<TrayNetbirdStatus> nb;
    std::string title;
  };
  auto nb = [](bool installed, bool connected, bool suspended, std::string ip, std::string reason,
               std::string error) {
    TrayNetbirdStatus s;
    s.installed = installed;
    s.connected = connected;
    s.suspended = suspended;
    // suspendedReason is the same in every case; only the paused title shows it.
    s.suspendedReason = "maintenance";
    s.netbirdIP = std::move(ip);
    s.reason = std::move(reason);
    s.error = std::move(error);
    return std::optional<TrayNetbirdStatus>(s);
  };
  const Case cases[] = {
      {std::nullopt, "VPN: —"},
      {nb(false, true, false, "", "", ""), "VPN: not installed"},
      {nb(true, true, true, "", "", ""), "VPN: paused (maintenance)"},
      {nb(true, true, false, "100.64.0.2", "", ""), "VPN: connected (100.64.0.2)"},
      {nb(true, true, false, "", "", ""), "VPN: connected"},
      {nb(true, false, false, "", "", ""), "VPN: disconnected"},
      {nb(true, false, false, "", "login expired", "x"), "VPN: disconnected — login expired"},
      {nb(true, false, false, "", "", err70), "VPN: disconnected — " + std::string(57, 'e') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(vpnStatusTitle(c.nb), c.title);
}

}  // namespace vt
