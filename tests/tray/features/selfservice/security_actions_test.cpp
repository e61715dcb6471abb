/*
 * Tests the security menu actions sent to the local agent and the watcher that reports their
 * outcome. doSecurityAction trims the key and blocks unknown ones before any request. It sends the
 * key with the token from local-control.token and turns the reply into a notice. When the reply
 * carries a command id, a task polls status.json on the fake clock until a matching finished entry
 * appears or a per-action deadline passes. securityActionReceipt, the parser behind that poll, is
 * tested alone, and a log capture checks that an unreadable reply is logged once.
 */
#include "features/selfservice/security_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "selfservice_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/polling.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The title every notice in this file carries.
const char* kTitle = "Vantor Security";

// The rows show that " posture " is sent trimmed, keys are case-sensitive, and unknown keys are
// blocked without any request. A wrongly typed member makes the whole reply unreadable, so no
// watch starts despite command_id 9. An accepting status with an unreadable body still says queued
// and logs the failure. An error status uses the trimmed error field or else the HTTP code.
TEST(SecurityAction, AgentReplyTable) {
  struct Case {
    const char* name;
    std::string action;
    int status;
    std::string body;
    std::string notice;
    std::string sent;    // the key sent; empty: nothing sent
    bool watch = false;  // a receipt watcher started
    std::string logged;  // part of a log line; empty: none about the reply
  };
  const std::vector<Case> cases = {
      {"status words", "quick_scan", 200, R"({"status":"scan_started"})", "Quick malware scan scan started.",
       "quick_scan"},
      {"no status: queued", " posture ", 202, R"({})", "Security posture check queued.", "posture"},
      {"a command id: its receipt is watched", "posture", 200, R"({"command_id":3})",
       "Security posture check queued.", "posture", true},
      {"refusal with a reason", "full_scan", 409, R"({"error":"  scan already running "})",
       "Full malware scan failed: scan already running", "full_scan"},
      {"500 with an empty body", "verify_protection", 500, "",
       "Protection validation failed: request returned HTTP 500", "verify_protection", false,
       "Security action verify_protection: the agent's reply (HTTP 500, 0 bytes) could not be read: "},
      // An accepting reply that cannot be read counts as one without fields.
      {"204 without a body", "quick_scan", 204, "", "Quick malware scan queued.", "quick_scan", false,
       "Security action quick_scan: the agent's reply (HTTP 204, 0 bytes) could not be read: "},
      {"2xx that is not JSON", "ransomware_selftest", 200, "<html>ok</html>", "Corvane self-test queued.",
       "ransomware_selftest", false,
       "Security action ransomware_selftest: the agent's reply (HTTP 200, 15 bytes)"},
      {"2xx that is null", "posture", 200, "null", "Security posture check queued.", "posture", false,
       "could not be read: not a JSON object"},
      {"2xx with a wrongly typed member: no fields, no watch", "posture", 200,
       R"({"status":5,"command_id":9})", "Security posture check queued.", "posture", false,
       "Security action posture: the agent's reply (HTTP 200, 27 bytes) could not be read: "},
      {"unknown key", "rm_rf", 200, "{}", "Unknown security action was blocked.", ""},
      {"case matters", "Posture", 200, "{}", "Unknown security action was blocked.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer agent(LoopbackServer::reply(c.status, c.body));
    TestApp t({}, Endpoints{agent.base()});
    // The token is written with a newline, and the header below expects it trimmed.
    t.writeInstallFile("local-control.token", "tok-1\n");
    test::LogCapture log;
    doSecurityAction(*t.app, c.action);
    EXPECT_THAT(test::notices(t), ElementsAre(test::notice(kTitle, c.notice)));
    // Counts the receipt watcher, which only a reply with a readable command id starts.
    EXPECT_EQ(t.app->tasks.active(), c.watch ? 1 : 0);
    if (c.logged.empty()) {
      // When no log text is expected, no unreadable-reply line may appear at all.
      EXPECT_FALSE(log.sink->contains("could not be read"));
    } else {
      EXPECT_EQ(log.sink->count(c.logged), 1) << log.sink->all();
    }
    if (c.sent.empty()) {
      EXPECT_THAT(agent.seen(), IsEmpty());
      continue;
    }
    ASSERT_EQ(agent.seen().size(), 1u);
    // Holding the result in a local keeps req valid even if seen() returns by value.
    const auto seen = agent.seen();
    const auto& req = seen[0];
    EXPECT_EQ(req.path, "/tray/v1/security-action");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("X-Vt-Local-Token"), "tok-1");
    EXPECT_EQ(json::parse(req.body), json::Json({{"action", c.sent}}));
  }
  // With no listener, the failure notice carries the action's label.
  TestApp t;  // nothing listens
  doSecurityAction(*t.app, "posture");
  EXPECT_THAT(test::notices(t),
              ElementsAre(test::notice(kTitle, "Security posture check failed: agent is not responding.")));
}

// The rows show that the last entry with the id and a non-blank completed_at wins, so a later
// unfinished entry does not hide an earlier finished one. Id zero never matches, and a
// half-written or wrongly shaped file gives no receipt.
TEST(SecurityReceipt, Table) {
  struct Case {
    const char* name;
    std::string status;
    int64_t id;
    bool found;
    int64_t exitCode;
  };
  const std::vector<Case> cases = {
      {"finished",
       R"({"last_commands":[{"command_id":7,"completed_at":"2026-12-12T10:00:00Z","exit_code":0}]})", 7, true,
       0},
      {"later entry unfinished: the earlier finished one",
       R"({"last_commands":[{"command_id":7,"completed_at":"t1","exit_code":3},{"command_id":7,"completed_at":" "}]})",
       7, true, 3},
      {"last finished entry wins",
       R"({"last_commands":[{"command_id":7,"completed_at":"t1","exit_code":1},{"command_id":7,"completed_at":"t2","exit_code":0}]})",
       7, true, 0},
      {"other command", R"({"last_commands":[{"command_id":8,"completed_at":"t"}]})", 7, false, 0},
      {"id zero", R"({"last_commands":[{"command_id":0,"completed_at":"t"}]})", 0, false, 0},
      {"not JSON (half written)", R"({"last_commands":[{"command_id":7,"comp)", 7, false, 0},
      {"wrong shape", R"({"last_commands":{"command_id":7}})", 7, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = securityActionReceipt(c.status, c.id);
    ASSERT_EQ(r.has_value(), c.found);
    if (r) {
      EXPECT_EQ(r->exitCode, c.exitCode);
    }
  }
}

// The agent accepts with a command id; the watcher then follows status.json on the clock.
struct Accepted {
  // Replying with command id 41 means every action started through this fixture begins a watcher.
  LoopbackServer agent{LoopbackServer::reply(200, R"({"status":"queued","command_id":41})")};
  TestApp t{{}, Endpoints{agent.base()}};
  size_t notices() { return test::notices(t).size(); }
  std::string last() { return test::notices(t).back(); }
};

// The first status.json lists id 41 unfinished, so the watcher's first look finds nothing and it
// sleeps. After the finished entry is written and 5s pass, it reports completion or failure by
// exit code and then ends.
TEST(SecurityReceiptWatch, ReceiptReported) {
  struct Case {
    int64_t exitCode;
    const char* text;
  };
  for (const auto& c :
       {Case{0, "Quick malware scan completed. Open Security Status for the detection receipt."},
        Case{2, "Quick malware scan failed. Open Security Status for details."}}) {
    SCOPED_TRACE(c.exitCode);
    Accepted a;
    a.t.writeInstallFile("status.json", R"({"last_commands":[{"command_id":41}]})");
    doSecurityAction(*a.t.app, "quick_scan");
    // The clock moves only once the watcher sleeps, so the advance is certain to wake it.
    ASSERT_TRUE(a.t.clock.waitForSleepers(1));
    EXPECT_EQ(a.notices(), 1u);
    a.t.writeInstallFile("status.json",
                         R"({"last_commands":[{"command_id":41,"completed_at":"t","exit_code":)" +
                             std::to_string(c.exitCode) + "}]}");
    a.t.clock.advance(5s);
    ASSERT_TRUE(test::eventually([&] { return a.notices() == 2; }));
    EXPECT_EQ(a.last(), test::notice(kTitle, c.text)) << "shown even within the 30-second gap";
    EXPECT_TRUE(test::eventually([&] { return a.t.clock.sleepers() == 0; })) << "the watcher has ended";
  }
}

// The watcher's sleep starts a second after it last read the clock: the next check still comes
// five seconds after the first.
TEST(SecurityReceiptWatch, ALateStartingSleepStillChecksOnTime) {
  Accepted a;
  a.t.clock.setSleepLag(1s);
  a.t.writeInstallFile("status.json", R"({"last_commands":[{"command_id":41}]})");
  const MonoTime start = a.t.clock.mono();
  doSecurityAction(*a.t.app, "posture");
  ASSERT_TRUE(a.t.clock.waitForSleepers(1));
  a.t.writeInstallFile("status.json", R"({"last_commands":[{"command_id":41,"completed_at":"t"}]})");
  ASSERT_TRUE(a.t.clock.advanceToNextWake());
  // Exactly 5s from before the action, so the 1s lag was taken out of the sleep rather than added
  // to it.
  EXPECT_EQ(a.t.clock.mono() - start, 5s);
  ASSERT_TRUE(test::eventually([&] { return a.notices() == 2; }));
  EXPECT_EQ(a.last(), test::notice(kTitle,
                                   "Security posture check completed. Open Security Status for the "
                                   "detection receipt."));
}

// Deadlines are 3h for full_scan and 30min for posture. The 24h wall step first shows the wait is
// timed on the monotonic clock. At 5s short of the limit the watcher is still asleep with one
// notice, and 10s later it reports that the action is still running.
TEST(SecurityReceiptWatch, Deadlines) {
  struct Case {
    const char* action;
    const char* label;
    Duration limit;
  };
  for (const auto& c :
       {Case{"full_scan", "Full malware scan", 3h}, Case{"posture", "Security posture check", 30min}}) {
    SCOPED_TRACE(c.action);
    Accepted a;
    doSecurityAction(*a.t.app, c.action);
    ASSERT_TRUE(a.t.clock.waitForSleepers(1));
    // A wall-clock jump does not end the wait early.
    a.t.clock.stepWall(24h);
    a.t.clock.advance(c.limit - 5s);
    // The watcher parked again here shows it had not given up before its deadline.
    ASSERT_TRUE(a.t.clock.waitForSleepers(1));
    EXPECT_EQ(a.notices(), 1u);
    a.t.clock.advance(10s);
    ASSERT_TRUE(test::eventually([&] { return a.notices() == 2; }));
    EXPECT_EQ(a.last(),
              test::notice(kTitle, std::string(c.label) +
                                       " is still running or awaiting delivery. Results will appear in "
                                       "Security Status."));
  }
}

}  // namespace
}  // namespace vt
