/*
 * Tests the tray's VPN menu actions against a LoopbackServer playing the local agent.
 * triggerNetbirdToggle reads netbird_status.json from the install folder and asks the agent to
 * pause, resume or repair. triggerNetbirdBypass posts an action to /netbird-bypass and turns the
 * reply into a notification. copyVPNIP passes the stored address to pbcopy. Notifications and
 * commands are checked through the TestApp's recording runner, and log lines through LogCapture.
 */
#include "features/vpn/vpn_toggle.h"

#include <gtest/gtest.h>

#include "base/textfmt.h"
#include "services/app.h"
#include "services/dialogs.h"
#include "services/notifications.h"
#include "support/log_capture.h"
#include "support/notes.h"
#include "wiring/ready.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::Note;
using test::notes;
using test::TestApp;

// reason is inserted unescaped, so test values must not contain quotes.
std::string netbird(bool installed, bool connected, bool suspended, const std::string& reason) {
  return std::string("{\"installed\":") + (installed ? "true" : "false") +
         ",\"connected\":" + (connected ? "true" : "false") +
         ",\"suspended\":" + (suspended ? "true" : "false") + ",\"suspended_reason\":\"" + reason +
         "\",\"netbird_ip\":\"100.92.14.7\"}";
}

// What reached the agent: "pause", "resume", "repair" or nothing.
std::string agentSaw(LoopbackServer& agent) {
  // Requests are joined in arrival order: "repair" for each /netbird-repair, and the body's
  // action, or "?" if it has none, for each /netbird-bypass.
  std::string out;
  for (const auto& r : agent.seen()) {
    if (r.path == "/netbird-repair") out += "repair";
    if (r.path == "/netbird-bypass") out += json::Json::parse(r.body).value("action", "?");
  }
  return out;
}

TEST(NetbirdToggle, DecidesFromTheStatusFile) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::string want;  // what the agent is asked
    std::string note;  // the notification text expected first, if any
  };
  // A missing file and installed:false give the same notice and no request. Suspended with a
  // reason beginning "manual_bypass", compared case-sensitively, resumes. Connected and not
  // suspended pauses. Anything else repairs.
  const std::vector<Case> cases = {
      {"no file", "", "", "VPN is not installed on this machine."},
      {"not installed", netbird(false, true, false, ""), "", "VPN is not installed on this machine."},
      {"connected pauses", netbird(true, true, false, ""), "pause", ""},
      {"connected and paused resumes", netbird(true, true, true, "manual_bypass"), "resume", ""},
      {"paused with a longer reason resumes", netbird(true, false, true, "manual_bypass_user"), "resume", ""},
      {"capitalised reason is not a manual pause: repair", netbird(true, false, true, "Manual_bypass"),
       "repair", ""},
      {"down repairs", netbird(true, false, false, ""), "repair", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer agent(LoopbackServer::reply(200, "ok", "text/plain"));
    // Each case gets its own agent and app, so requests and notes do not carry over between cases.
    TestApp t({}, test::agentAt(agent.base()));
    if (!c.file.empty()) t.writeInstallFile("netbird_status.json", c.file);
    triggerNetbirdToggle(*t.app);
    EXPECT_EQ(agentSaw(agent), c.want);
    if (!c.note.empty()) {
      EXPECT_EQ(notes(t.runner), (std::vector<Note>{{"VPN", c.note}}));
    }
  }
}

TEST(NetbirdBypass, RepliesAndTheirNotifications) {
  const std::string s220(220, 'a');
  std::string overLines;  // up to the reply's cap, over many lines
  while (overLines.size() < 60'000) overLines += "paused route 10.0.0.0/8\r\n";
  struct Case {
    const char* name;
    int status;
    std::string body;
    Note want;
    bool refreshed;
  };
  // The reply is trimmed for the notice: 220 bytes are shown whole, 221 are cut to 220 plus "...".
  // A non-200 reply gives the failed title with the reply text; a long multi-line reply is reduced
  // to one 220-character line and escaped for AppleScript.
  const std::vector<Case> cases = {
      {"empty 200", 200, "", {"Pause VPN (Bypass) — done", ""}, true},
      {"220 bytes shown whole", 200, "  " + s220 + "\n", {"Pause VPN (Bypass) — done", s220}, true},
      {"221 bytes cut", 200, s220 + "b", {"Pause VPN (Bypass) — done", s220 + "..."}, true},
      {"old agent", 404, "404 page not found", {"Pause VPN (Bypass) — failed", "404 page not found"}, false},
      {"long reply over lines",
       500,
       overLines,
       {"Pause VPN (Bypass) — failed", escapeAppleScript(oneLineExcerpt(overLines, 220))},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    LoopbackServer agent(LoopbackServer::reply(c.status, c.body, "text/plain"));
    TestApp t({}, test::agentAt(agent.base()));
    connectFeatures(*t.app);
    t.writeInstallFile("local-control.token", "tok");
    // The hash is set to "old" so the test can see it cleared, which makes the VPN rows rebuild,
    // and only after a 200.
    t.app->vpn.vpnNetworksMenuHash = "old";
    triggerNetbirdBypass(*t.app);
    EXPECT_EQ(notes(t.runner), (std::vector<Note>{c.want}));
    const auto seen = agent.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].path, "/netbird-bypass");
    // The token comes from local-control.token in the install folder.
    EXPECT_EQ(seen[0].header("X-VT-Local-Token"), "tok");
    EXPECT_EQ(json::Json::parse(seen[0].body), json::Json::parse(R"({"action":"pause"})"));
    // After a 200 the status refresh follows at once (it reports the tray's health).
    EXPECT_EQ(seen.size() > 1 && seen[1].path == "/tray-health", c.refreshed);
    EXPECT_EQ(t.app->vpn.vpnNetworksMenuHash.empty(), c.refreshed) << "the rows are rebuilt only after a 200";
    EXPECT_TRUE(log.sink->contains("NetBird bypass action triggered by user: pause"));
    // The whole result on one line, cut.
    EXPECT_TRUE(log.sink->contains("netbird-bypass result (" + std::to_string(c.status) +
                                   "): " + oneLineExcerpt(c.body, 1024) + "\n"));
  }
}

// The " — done" and " — failed" notices answer the user's click: another notice a few seconds
// before, or the same notice again, never keeps them from the user.
TEST(NetbirdBypass, EveryOutcomeReachesTheUser) {
  // A different notice 12 s earlier and the same outcome 3 s apart must all be shown, for both a
  // 200 and a 500.
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    LoopbackServer agent(LoopbackServer::reply(status, "", "text/plain"));
    TestApp t({}, test::agentAt(agent.base()));
    connectFeatures(*t.app);
    showNotification(*t.app, "Repair VPN — sent", "Daemon reinstalled + started.");
    t.clock.advance(12s);
    triggerNetbirdBypass(*t.app);
    t.clock.advance(3s);
    triggerNetbirdBypass(*t.app);
    const Note outcome{status == 200 ? "Pause VPN (Bypass) — done" : "Pause VPN (Bypass) — failed", ""};
    EXPECT_EQ(notes(t.runner),
              (std::vector<Note>{{"Repair VPN — sent", "Daemon reinstalled + started."}, outcome, outcome}));
  }
}

TEST(NetbirdBypass, AgentDown) {
  test::LogCapture log;
  TestApp t({}, test::agentAt(test::closedLoopbackBase()));
  triggerNetbirdBypass(*t.app);
  EXPECT_EQ(
      notes(t.runner),
      (std::vector<Note>{{"Pause VPN (Bypass) — failed", "Agent is not responding on localhost:48620."}}));
  EXPECT_TRUE(log.sink->contains("netbird-bypass request failed: "));
}

// A status file that vanished or is half-written must not turn a Resume click into a pause.
TEST(NetbirdBypass, UnreadableFileKeepsTheClickedAction) {
  struct Case {
    const char* name;
    std::string entryTitle;  // the built-in entry as clicked; empty: the server-driven action
    bool earlierPaused;      // a good read before the file broke showed a manual pause
    std::string want;
  };
  // Once the file is half-written, the clicked entry's title decides the action. Without a title
  // the action follows the last good read: paused gives resume, nothing known gives pause.
  const std::vector<Case> cases = {
      {"Resume entry", "Resume VPN", false, "resume"},
      {"Pause entry", "Pause VPN (15 min)", true, "pause"},
      {"server action after a paused read", "", true, "resume"},
      {"server action with nothing known", "", false, "pause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer agent(LoopbackServer::reply(500, "no", "text/plain"));
    TestApp t({}, test::agentAt(agent.base()));
    if (c.earlierPaused) {
      t.writeInstallFile("netbird_status.json", netbird(true, false, true, "manual_bypass"));
      copyVPNIP(*t.app);  // any action's read remembers the state
    }
    t.writeInstallFile("netbird_status.json", "{\"installed\":true,\"suspen");
    if (c.entryTitle.empty()) {
      triggerNetbirdBypass(*t.app);
    } else {
      // menuVPNPause is set to an item with the clicked title, which triggerNetbirdBypassFromMenu
      // reads.
      t.app->menu.menuVPNPause = t.tray.addMenuItem(c.entryTitle, "");
      triggerNetbirdBypassFromMenu(*t.app);
    }
    ASSERT_FALSE(agent.seen().empty());
    // The agent answers 500 here; only the action that was sent is checked.
    EXPECT_EQ(json::Json::parse(agent.seen().back().body).value("action", ""), c.want);
  }
}

TEST(CopyVPNIP, CopiesTheAddressAsStored) {
  TestApp t;
  // The address keeps its spaces: it is copied untrimmed and shown with them in the notice, hence
  // the double space before "copied".
  t.writeInstallFile("netbird_status.json", R"({"netbird_ip":" 100.64.0.9 "})");
  copyVPNIP(*t.app);
  const auto copies = t.runner.callsTo("pbcopy");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].job.input.value_or(""), " 100.64.0.9 ");
  // pbcopy runs with a timeout, so a hung clipboard command is ended.
  EXPECT_GT(copies[0].job.timeout.count(), 0);
  EXPECT_EQ(notes(t.runner), (std::vector<Note>{{"Copy VPN IP", " 100.64.0.9  copied to clipboard."}}));
}

TEST(CopyVPNIP, NothingToCopyAndClipboardFailure) {
  {
    TestApp t;
    // Without a status file there is no address, so pbcopy never runs.
    copyVPNIP(*t.app);
    EXPECT_TRUE(t.runner.callsTo("pbcopy").empty());
    EXPECT_EQ(notes(t.runner),
              (std::vector<Note>{{"Copy VPN IP", "No Netbird IP assigned yet — connect the VPN first."}}));
  }
  {
    TestApp t;
    t.writeInstallFile("netbird_status.json", R"({"netbird_ip":"100.64.0.9"})");
    // Only pbcopy fails; other commands succeed, so the failure notice itself can be recorded.
    t.runner.setScript([](const CommandSpec& job) {
      return job.program == "pbcopy" ? test::RecordingRunner::failure(1) : test::RecordingRunner::success();
    });
    copyVPNIP(*t.app);
    EXPECT_EQ(notes(t.runner), (std::vector<Note>{{"Copy VPN IP — failed", "exit status 1"}}));
  }
}

}  // namespace
}  // namespace vt
