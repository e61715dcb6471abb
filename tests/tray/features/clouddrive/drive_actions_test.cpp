/*
 * Checks cloud-drive actions from command text to final notice. It covers reading drive ids and
 * pending labels out of commands, turning agent failures into user messages, and the waiter that
 * judges successive clouddrive_status.json readings. It also runs whole actions through
 * runApprovedCommand and runCloudDriveActionAsync against a LoopbackServer acting as the agent.
 * Notices are recovered from the "display notification" scripts the RecordingRunner captured. An
 * action counts as finished once its "tray_cloud_drive_action" log record appears. The waiter runs
 * on the fake clock, so the action tests advance it, mostly in 400 ms steps, inside
 * test::eventually polls.
 */
#include "features/clouddrive/drive_actions.h"

#include <gtest/gtest.h>

#include "base/textfmt.h"
#include "features/clouddrive/pending.h"
#include "services/agent_commands.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/polling.h"
#include "wiring/ready.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::RecordingRunner;
using test::TestApp;

// Returns notification texts in the order they were run. It skips osascript calls that do not have
// exactly two arguments or whose script lacks the notification head and title tail, such as
// dialogs.
std::vector<std::string> notified(RecordingRunner& runner) {
  std::vector<std::string> out;
  for (const auto& c : runner.callsTo("osascript")) {
    const std::string& script = c.job.args.size() == 2 ? c.job.args[1] : std::string();
    const std::string head = "display notification \"", tail = "\" with title \"Vantor Agent\"";
    if (hasPrefix(script, head) && hasSuffix(script, tail)) {
      // Undo the AppleScript escaping.
      std::string text;
      // Keeps only the quoted text between head and tail.
      const std::string quoted = script.substr(head.size(), script.size() - head.size() - tail.size());
      for (size_t i = 0; i < quoted.size(); ++i) {
        // A backslash is dropped and the character after it is kept as it is, so \" turns back
        // into ". A lone trailing backslash is kept.
        if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
        text += quoted[i];
      }
      out.push_back(text);
    }
  }
  return out;
}

// Builds one drive record. op and err are inserted without JSON escaping, so callers pass only
// plain text.
std::string drive(const std::string& id, bool mounted, const std::string& op = "",
                  const std::string& err = "") {
  return R"({"id":")" + id + R"(","name":"Team","mounted":)" + (mounted ? "true" : "false") +
         R"(,"operation":")" + op + R"(","last_error":")" + err + R"("})";
}
// Wraps one record in the array form the status file uses.
std::string file(const std::string& record) { return "[" + record + "]"; }

TEST(CloudDriveCommands, IDsAndLabels) {
  struct Case {
    std::string command, id, label;
  };
  // The id is whatever follows the prefix, trimmed at the ends but keeping inner spaces ("d 2").
  // REPAIR shares RECONNECT's label. A leading space means no prefix is found, so there is no id
  // and the label is the generic "working", as for an unknown prefix. A bare prefix still gets its
  // label with an empty id.
  for (const auto& c : std::vector<Case>{{"__CLOUD_DRIVE_MOUNT__d1", "d1", "connecting"},
                                         {"__CLOUD_DRIVE_UNMOUNT__ d 2 \n", "d 2", "disconnecting"},
                                         {"__CLOUD_DRIVE_RECONNECT__x", "x", "reconnecting"},
                                         {"__CLOUD_DRIVE_REPAIR__x", "x", "reconnecting"},
                                         {"__CLOUD_DRIVE_MOUNT__", "", "connecting"},
                                         {" __CLOUD_DRIVE_MOUNT__d1", "", "working"},
                                         {"__CLOUD_DRIVE_INDEX__d1", "", "working"}}) {
    EXPECT_EQ(cloudDriveIDFromCmdline(c.command), c.id) << c.command;
    EXPECT_EQ(cloudDrivePendingLabel(c.command), c.label) << c.command;
  }
}

TEST(CloudDriveCommands, FailureMessages) {
  const std::string unmount = "__CLOUD_DRIVE_UNMOUNT__d", mount = "__CLOUD_DRIVE_MOUNT__d";
  struct Case {
    std::string label, command, message, want;
  };
  // A JSON error string is trimmed and shown. A number is shown as text. A blank, nested or array
  // error, or an empty message, gives "unknown error". Text over 180 characters is cut to 177 plus
  // "...", and exactly 180 is kept. A busy-processes note becomes an in-use sentence listing the
  // trimmed processes, or a generic busy sentence when the list is empty. Newlines are shown as a
  // literal \n.
  const std::vector<Case> cases = {
      {"Connect", mount, "  boom \n", "Connect failed: boom"},
      {"Connect", mount, R"({"error":" no route to file server "})",
       "Connect failed: no route to file server"},
      // The agent's JSON is never shown as it stands.
      {"Connect", mount, R"({"error":"  "})", "Connect failed: unknown error"},
      {"Connect", mount, R"({"error":42})", "Connect failed: 42"},
      {"Connect", mount, R"({"error":{"code":5,"detail":"mount\nrefused"}})",
       "Connect failed: unknown error"},
      {"Connect", mount, R"({"ok":false,"errors":["a","b"]})", "Connect failed: unknown error"},
      {"Connect", mount, R"({"error":[")" + std::string(100'000, 'x') + R"("]})",
       "Connect failed: unknown error"},
      {"Connect", mount, "", "Connect failed: unknown error"},
      {"Connect", mount, std::string(200, 'e'), "Connect failed: " + std::string(177, 'e') + "..."},
      {"Connect", mount, std::string(180, 'e'), "Connect failed: " + std::string(180, 'e')},
      {"Disconnect", unmount, "drive STILL MOUNTED; Busy Processes: Finder (412), Preview ",
       "Disconnect failed: Drive is in use by Finder (412), Preview. Close those apps or files, then try "
       "Disconnect again."},
      {"Disconnect", unmount, R"({"error":"still mounted, busy processes:   "})",
       "Disconnect failed: Drive is busy and still mounted. Close open Finder windows or files, then try "
       "Disconnect again."},
      {"Connect", mount, "still mounted", "Connect failed: still mounted"},
      // Shown on one line, the processes cut like any other text.
      {"Connect", mount, "mount failed:\n  no route", "Connect failed: mount failed:\\n  no route"},
      {"Disconnect", unmount, "still mounted; busy processes: " + std::string(200, 'p'),
       "Disconnect failed: Drive is in use by " + std::string(177, 'p') +
           ".... Close those apps or files, then try Disconnect again."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloudDriveActionFailureMessage(c.label, c.command, c.message), c.want);
}

// The waiter's judgement over a sequence of readings, one per 400 ms tick.
TEST(CloudDriveWaiter, Sequences) {
  struct Case {
    const char* name;
    std::string label;
    std::vector<std::string> frames;  // clouddrive_status.json at each pass
    int finishedAt;                   // index of the finishing pass, -1 = still waiting after the last
    DriveWaitResult want;
  };
  // Seeing an operation and then a mount finishes at once. A mount seen without any operation
  // finishes only at pass 5 (2000 ms), after not finishing at 1600 ms. An error seen with the
  // operation is kept after the operation clears. Losing the operation while unmounted and without
  // an error reports "drive did not mount". Unreadable readings and readings without the drive are
  // skipped. Only the first record with the id counts.
  const std::vector<Case> cases = {
      {"operation, then mounted",
       "connecting",
       {file(drive("d", false, "connecting")), file(drive("d", false, "connecting")), file(drive("d", true))},
       2,
       {true, ""}},
      {"mounted without an operation: done after the grace",
       "connecting",
       {file(drive("d", true)), file(drive("d", true)), file(drive("d", true)), file(drive("d", true)),
        file(drive("d", true)), file(drive("d", true))},
       5,
       {true, ""}},
      {"operation ends unmounted with the agent's error",
       "reconnecting",
       {file(drive("d", false, "reconnecting", "mount failed: timeout")), file(drive("d", false))},
       1,
       {false, "mount failed: timeout"}},
      {"operation ends unmounted without error",
       "working",
       {file(drive("d", false, "working")), file(drive("d", false))},
       1,
       {false, "drive did not mount"}},
      {"disconnect leaves it mounted with busy processes",
       "disconnecting",
       {file(drive("d", true, "disconnecting", "still mounted; busy processes: Finder")),
        file(drive("d", true))},
       1,
       {false, "still mounted; busy processes: Finder"}},
      {"disconnect done",
       "disconnecting",
       {file(drive("d", true, "disconnecting")), file(drive("d", false))},
       1,
       {true, ""}},
      {"unreadable and unlisted readings are skipped",
       "connecting",
       {"[{\"id\":", file(drive("other", true)), file(drive("d", true, "connecting")), "garbage",
        file(drive("d", true))},
       4,
       {true, ""}},
      {"first of two records counts",
       "connecting",
       {"[" + drive("d", false, "connecting") + "," + drive("d", true) + "]",
        "[" + drive("d", false) + "," + drive("d", true) + "]"},
       1,
       {false, "drive did not mount"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Memory carries across passes what earlier readings showed; the reconnect case's error, seen
    // only in pass 0, is reported at pass 1.
    DriveWaitMemory memory;
    int finished = -1;
    DriveWaitResult got;
    // Stops feeding readings at the first finished pass, so later frames never affect the result.
    for (size_t i = 0; i < c.frames.size() && finished < 0; ++i) {
      // Pass i is told that i × 400 ms have passed since the start.
      DriveWaitPass pass = cloudDriveWaitPass(memory, decodeCloudDriveSnaps(c.frames[i]), "d", c.label,
                                              400ms * static_cast<int>(i));
      if (pass.finished) {
        finished = static_cast<int>(i);
        got = pass.result;
      }
    }
    EXPECT_EQ(finished, c.finishedAt);
    EXPECT_EQ(got.done, c.want.done);
    EXPECT_EQ(got.error, c.want.error);
  }
}

// The default agent accepts every command. Member order matters: log is declared first, so it
// captures from the start, and agent is built before t, whose endpoints take agent.base(). app
// binds only once t exists.
struct ActionTest : ::testing::Test {
  explicit ActionTest(LoopbackServer::Handler handler = LoopbackServer::reply(200, R"({"accepted":true})"))
      : agent(std::move(handler)), t({}, Endpoints{agent.base()}) {
    connectFeatures(*t.app);
  }

  // Moves the fake clock until the action has written its log record. Until the outcome is told
  // the clock stays short of the 10 s after which a waiting action adds its "still working"
  // notice, however late the waiter gets to run on a loaded machine.
  bool finish(const std::string& outcome) {
    // Total fake time moved so far, compared against the 9 s limit.
    Duration moved{};
    return test::eventually([&] {
      const auto told = notified(t.runner);
      // The clock moves 400 ms per poll until 9 s have passed, then stops until the expected
      // outcome notice is seen, and then moves again so the action can finish and log.
      if (moved < 9s || std::find(told.begin(), told.end(), outcome) != told.end()) {
        t.clock.advance(400ms);
        moved += 400ms;
      }
      return log.text().find("tray_cloud_drive_action") != std::string::npos;
    });
  }
  std::vector<LoopbackServer::Request> commands() { return agent.seen(); }

  test::CapturedLog log;
  LoopbackServer agent;
  TestApp t;
  App& app = *t.app;
};

TEST_F(ActionTest, AcceptedConnectEndsWithOneOutcomeNotice) {
  t.writeInstallFile("clouddrive_status.json", file(drive("d1", false)));
  runApprovedCommand(app, "Connect", "__CLOUD_DRIVE_MOUNT__d1");
  // The pending claim is visible as soon as the call returns, before the agent is reached.
  EXPECT_EQ(getCloudDrivePending(app, "d1"), "connecting") << "the menu can show it at once";
  // A click while the claim is held only gives an "already in progress" notice.
  runApprovedCommand(app, "Connect", "__CLOUD_DRIVE_MOUNT__d1");  // clicked again
  // Waiting for the request before changing the status means the waiter's later readings reflect
  // the agent's response to the command.
  ASSERT_TRUE(test::eventually([&] { return commands().size() == 1; }));
  // The status moves to connecting and then to mounted, so the waiter sees an operation followed
  // by a mount and reports success.
  t.writeInstallFile("clouddrive_status.json", file(drive("d1", false, "connecting")));
  t.clock.advance(400ms);
  t.writeInstallFile("clouddrive_status.json", file(drive("d1", true)));
  ASSERT_TRUE(finish("Connect done.")) << log.text();

  EXPECT_EQ(commands().size(), 1u) << "the second click sent nothing";
  EXPECT_EQ(commands()[0].body, R"({"cmd":"__CLOUD_DRIVE_MOUNT__d1"})");
  // The outcome comes within 30 s of the start notice and still reaches the user.
  EXPECT_EQ(notified(t.runner),
            (std::vector<std::string>{"Connect…", "Connecting… already in progress", "Connect done."}));
  // An empty string means no claim is held.
  EXPECT_EQ(getCloudDrivePending(app, "d1"), "") << "the worker cleared its claim";
  EXPECT_NE(log.text().find(R"(tray_cloud_drive_action label="Connect" drive_id="d1" elapsed_ms=)"),
            std::string::npos);
}

TEST_F(ActionTest, AgentBusyWithTheDriveSendsNothing) {
  // When the agent already runs an operation on the drive, the action sends and claims nothing. A
  // known operation names itself in the notice, and an unknown one leaves an empty name, so the
  // notice starts with a space.
  for (const auto& [op, want] : std::vector<std::pair<std::string, std::string>>{
           {"waiting_for_vpn", "Connecting customer VPN… already in progress"},
           {"defragmenting", " already in progress"}}) {
    t.runner.clear();
    t.writeInstallFile("clouddrive_status.json", file(drive("d1", true, op)));
    runApprovedCommand(app, "Disconnect", "__CLOUD_DRIVE_UNMOUNT__d1");
    EXPECT_EQ(notified(t.runner), std::vector<std::string>{want});
  }
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(getCloudDrivePending(app, "d1"), "") << "nothing claimed";
}

TEST_F(ActionTest, DeadlinePassesWithTheLastError) {
  t.writeInstallFile("clouddrive_status.json", file(drive("d1", false)));
  runApprovedCommand(app, "Connect", "__CLOUD_DRIVE_MOUNT__d1");
  ASSERT_TRUE(test::eventually([&] { return commands().size() == 1; }));
  // The operation never ends, so only the deadline can finish the action, reporting the record's
  // last error.
  t.writeInstallFile("clouddrive_status.json", file(drive("d1", false, "connecting", "route down")));
  // The "still working" notice comes 10 s after the start notice, within its 30-second gap, and
  // is shown all the same: the user is waiting on the action.
  ASSERT_TRUE(test::eventually([&] {
    // One-second steps until the second notice appears.
    t.clock.advance(1s);
    return notified(t.runner).size() == 2;
  }));
  EXPECT_EQ(notified(t.runner)[1], "Connect is still working in the background…");
  ASSERT_TRUE(test::eventually([&] {
    // Larger steps until the deadline passes and the action logs.
    t.clock.advance(5s);
    return log.text().find("tray_cloud_drive_action") != std::string::npos;
  }));
  EXPECT_EQ(notified(t.runner),
            (std::vector<std::string>{"Connect…", "Connect is still working in the background…",
                                      "Connect failed: route down"}));
}

// The agent's reply body comes from a static string so each case can set it. The handler is handed
// to the base constructor before any derived member exists, so it could not read a member instead.
struct PlainReplies : ActionTest {
  static std::string& body() {
    static std::string b;
    return b;
  }
  PlainReplies()
      : ActionTest([](const LoopbackServer::Request&) {
          return LoopbackServer::Reply{200, body(), "text/plain"};
        }) {}
};

TEST_F(PlainReplies, RepliesThatAreNotAnAcceptance) {
  struct Case {
    const char* name;
    std::string command, reply, want;
  };
  // An {"ok":true} reply or an empty reply count as done. Any other reply is shown raw after
  // "Connect: ", including an acceptance when the command has no drive id, or marker text that is
  // not JSON. 161 characters are cut to 157 plus "...".
  const std::vector<Case> cases = {
      {"done marker", "__CLOUD_DRIVE_MOUNT__d1", R"({"ok":true})", "Connect done."},
      {"empty reply", "__CLOUD_DRIVE_MOUNT__d1", "", "Connect done."},
      {"acceptance without a drive id", "__CLOUD_DRIVE_MOUNT__", R"({"accepted":true})",
       R"(Connect: {"accepted":true})"},
      {"markers only count as JSON", "__CLOUD_DRIVE_MOUNT__d1", R"(not "ok":true)",
       R"(Connect: not "ok":true)"},
      {"long text cut", "__CLOUD_DRIVE_MOUNT__d1", std::string(161, 'r'),
       "Connect: " + std::string(157, 'r') + "..."},
  };
  t.writeInstallFile("clouddrive_status.json", file(drive("d1", false)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    body() = c.reply;
    t.runner.clear();
    {
      // Clearing the notice history under notifMu keeps the throttle from swallowing each case's
      // repeated "Connect…" notice.
      std::lock_guard lock(app.notifMu);
      app.notifLastByText.clear();
      app.notifLastAny = MonoTime{};
    }
    // A fresh log capture per case, so the previous case's record cannot end this wait.
    test::CapturedLog one;
    runCloudDriveActionAsync(app, "Connect", c.command);
    ASSERT_TRUE(test::eventually([&] {
      t.clock.advance(400ms);
      return one.text().find("tray_cloud_drive_action") != std::string::npos;
    }));
    EXPECT_EQ(notified(t.runner), (std::vector<std::string>{"Connect…", c.want}));
  }
}

TEST(CloudDriveActionFailures, ExchangeErrors) {
  struct Case {
    const char* name;
    std::optional<LoopbackServer::Reply> reply;  // none: the agent refuses connections
    std::string want;
    std::string label = "Connect", command = "__CLOUD_DRIVE_MOUNT__d1";
  };
  // A 314-character error, longer than the display limit.
  const std::string longError = "mount failed: " + std::string(300, 'x');
  // A refused connection gets a fixed message. An empty refusal shows the HTTP status and reason.
  // A JSON error member is used from a reply of any length and layout before being cut. The
  // busy-processes rewrite applies to HTTP refusals too. Plain multi-line text is kept on one
  // line.
  const std::vector<Case> cases = {
      {"agent down", std::nullopt, "Connect failed: agent not responding on localhost:48620"},
      {"JSON error body", LoopbackServer::Reply{404, R"({"error":"unknown drive d1"})"},
       "Connect failed: unknown drive d1"},
      {"empty refusal", LoopbackServer::Reply{500, "", ""}, "Connect failed: exit 500 Internal Server Error"},
      // The error member is read from the whole reply, however long, then cut for showing.
      {"long JSON refusal", LoopbackServer::Reply{500, json::Json{{"error", longError}}.dump()},
       "Connect failed: " + longError.substr(0, 177) + "..."},
      {"indented JSON refusal",
       LoopbackServer::Reply{
           409,
           "{\n  \"error\": \"unmount failed: still mounted; busy processes: Finder (412)\",\n"
           "  \"drive_id\": \"d1\"\n}\n"},
       "Disconnect failed: Drive is in use by Finder (412). Close those apps or files, then try Disconnect "
       "again.",
       "Disconnect", "__CLOUD_DRIVE_UNMOUNT__d1"},
      {"refusal over lines", LoopbackServer::Reply{503, "agent busy:\n  try later", "text/plain"},
       "Connect failed: agent busy:\\n  try later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedLog log;
    std::unique_ptr<LoopbackServer> agent;
    // Starts from endpoints whose agent refuses connections, and replaces the agent base only when
    // a reply is given.
    Endpoints where = test::refusingAgent();
    if (c.reply) {
      // The lambda holds its own copy of the reply.
      agent = std::make_unique<LoopbackServer>([r = *c.reply](const LoopbackServer::Request&) { return r; });
      where.agentBase = agent->base();
    }
    TestApp t({}, where);
    t.writeInstallFile("clouddrive_status.json", file(drive("d1", false)));
    runCloudDriveActionAsync(*t.app, c.label, c.command);
    ASSERT_TRUE(
        test::eventually([&] { return log.text().find("tray_cloud_drive_action") != std::string::npos; }));
    EXPECT_EQ(notified(t.runner), (std::vector<std::string>{c.label + "…", c.want}));
    // The claim is released after failures as well.
    EXPECT_EQ(getCloudDrivePending(*t.app, "d1"), "");
  }
}

}  // namespace
}  // namespace vt
