/*
 * Exercises triggerNetbirdRepair and the helpers it uses to repair the VPN client. It first posts
 * to the agent over loopback. If that fails, it locates the client itself, checks it with
 * repairClientProblem and writes the vpnRepairScript text into a private folder under TMPDIR. It
 * then runs that script through an osascript administrator prompt from vpnRepairAppleScript, and
 * reports by notification and in the log at vpnRepairLogPath. Each test builds a TestApp whose
 * RecordingRunner script decides, per command, what the fake run returns; notes() reads back the
 * notifications the app posted.
 */
#include "vpn/vpn_repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "app.h"
#include "base/fileutil.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/notes.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::Note;
using test::notes;
using test::RecordingRunner;
using test::TempDir;
using test::TestApp;

// The single character appended where text is cut short; the expectations below compare truncated
// notices against a run of characters followed by it.
const std::string kEllipsis = "\xE2\x80\xA6";

// A client the repair accepts: an executable of ours, writable only by us, taken as root's.
std::string acceptedClient(TestApp& t, TempDir& dir, const std::string& name = "netbird") {
  // Mode 0755 lets only the owner write, so the file passes the "writable by others" check.
  const std::string path = dir.write(name, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  // Limits the client search to this one file.
  t.app->vpn.repairCandidates = {path};
  // Setting the required owner to the test's own uid makes a file we created pass the
  // root-ownership check.
  t.app->vpn.repairClientOwner = ::getuid();
  return path;
}

// The script path named in the administrator AppleScript.
std::string scriptPathOf(const CommandSpec& job) {
  // The AppleScript sits in the second argument; the path is the text between the opening `quoted
  // form of "` and the next `")`. For example, `... quoted form of "/t/d/vt-vpn-repair.sh") with
  // ...` yields /t/d/vt-vpn-repair.sh.
  const std::string& s = job.args.at(1);
  const std::string head = "quoted form of \"";
  const size_t a = s.find(head) + head.size();
  return s.substr(a, s.find("\")", a) - a);
}

// Notifications are also osascript runs with two arguments; only the elevated run asks for
// administrator privileges, which is what tells them apart.
bool isAdminRun(const CommandSpec& job) {
  return job.program == "osascript" && job.args.size() == 2 &&
         job.args[1].find("with administrator privileges") != std::string::npos;
}

TEST(NetbirdRepair, AgentFirst) {
  const std::string long300(300, 'r');
  struct Case {
    const char* name;
    int status;  // 0: nothing listens
    std::string body;
    std::string logged;
    bool direct;
  };
  // A 200 reply ends the repair: the log keeps the whole 300-character body, while the notice
  // shows 220 characters and the ellipsis. Every other status, and a refused connection, falls
  // back to the direct path.
  const std::vector<Case> cases = {
      {"200 ends it", 200, long300, "netbird-repair result (200): " + long300, false},
      {"404 falls back", 404, "nope",
       "netbird-repair returned 404 — agent is out of date, falling back to direct shell", true},
      {"500 falls back", 500, "boom", "netbird-repair result (500): boom — falling back to direct shell",
       true},
      {"refused falls back", 0, "", "netbird-repair connection failed (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    // In the refused case the server still starts, but the app is pointed at a closed loopback
    // address, so the connection fails.
    LoopbackServer agent(LoopbackServer::reply(c.status ? c.status : 200, c.body, "text/plain"));
    TempDir tmp;
    TestApp t({{"TMPDIR", tmp.path()}}, test::agentAt(c.status ? agent.base() : test::closedLoopbackBase()));
    t.app->vpn.repairCandidates = {};  // and the login shell finds nothing either
    triggerNetbirdRepair(*t.app);
    EXPECT_TRUE(log.sink->contains("Repair VPN triggered by user"));
    EXPECT_TRUE(log.sink->contains(c.logged));
    if (c.direct) {
      const auto shells = t.runner.callsTo("/bin/bash");
      ASSERT_EQ(shells.size(), 1u);
      // The fallback asks a login shell (-l) to locate the client, and that call carries a
      // timeout.
      EXPECT_EQ(shells[0].job.args, (std::vector<std::string>{"-lc", "command -v netbird"}));
      EXPECT_GT(shells[0].job.timeout.count(), 0);
      ASSERT_EQ(notes(t.runner).size(), 1u);
      EXPECT_EQ(notes(t.runner)[0].title, "Repair VPN — netbird not found");
      // Without a client, no script folder is created under TMPDIR.
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "nothing is written without a client";
    } else {
      EXPECT_EQ(notes(t.runner),
                (std::vector<Note>{{"Repair VPN — done", std::string(220, 'r') + kEllipsis}}));
      EXPECT_TRUE(t.runner.callsTo("/bin/bash").empty());
    }
  }
}

// An empty problem string means the client is accepted; only then is resolved compared with the
// canonical path of the real file.
TEST(NetbirdRepair, ClientMustBeRootsOwnAndUnwritableByOthers) {
  TempDir dir;
  const std::string good = dir.write("netbird", "x");
  ::chmod(good.c_str(), 0755);
  const std::string groupWritable = dir.write("gw", "x");
  ::chmod(groupWritable.c_str(), 0775);
  // A symlink to the good file is accepted, and its resolved path is the target's.
  const std::string link = dir.path() + "/link";
  ::symlink(good.c_str(), link.c_str());
  struct Case {
    std::string path;
    uid_t owner;
    std::string problem;
  };
  const uid_t me = ::getuid();
  const std::vector<Case> cases = {
      {good, me, ""},
      {link, me, ""},  // taken at the resolved path
      {"netbird", me, "not an absolute path"},
      {dir.path(), me, "not a regular file"},
      {groupWritable, me, "writable by others"},
      {good, me + 1, "not owned by root"},
      {dir.path() + "/missing", me, "cannot be resolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string resolved;
    EXPECT_EQ(repairClientProblem(c.path, c.owner, &resolved), c.problem);
    if (c.problem.empty()) {
      EXPECT_EQ(resolved, std::filesystem::canonical(good).string());
    }
  }
}

// The client path is one single-quoted word: quotes, dollar signs and backticks stay text.
TEST(NetbirdRepair, ScriptQuotesTheClientPath) {
  // The path mixes a single quote, double quotes, a $() substitution, backticks, $HOME and a
  // trailing backslash; each would run or expand if it escaped quoting.
  TempDir dir;
  const std::string marker = dir.path() + "/ran";
  const std::string path = dir.path() + "/it's \"$(touch " + marker + ")\" `touch " + marker + "` $HOME\\";
  const std::string script = vpnRepairScript(path);
  ASSERT_EQ(script.rfind("NB_PATH=", 0), 0u);
  // Only the NB_PATH assignment line is run, with a real bash via ExecRunner. printf then echoes
  // the variable; an exact match and an absent marker show the value was taken literally.
  const std::string first = script.substr(0, script.find('\n'));
  ExecRunner runner;
  CommandSpec job;
  job.program = "/bin/bash";
  job.args = {"-c", first + "\nprintf %s \"$NB_PATH\""};
  job.timeout = std::chrono::seconds(10);
  const CommandResult r = runner.run(job);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, path);
  EXPECT_FALSE(test::exists(marker)) << "nothing but the assignment ran";
}

TEST(NetbirdRepair, AppleScriptEscapesTheScriptPath) {
  // Inside the AppleScript string literal, a double quote and a backslash each gain a backslash.
  // The do shell script call is wrapped in a 120-second timeout and elevated with administrator
  // privileges.
  EXPECT_EQ(vpnRepairAppleScript("/tmp/a\"b\\c/vt-vpn-repair.sh"),
            "with timeout of 120 seconds\n  do shell script (\"/bin/bash \" & quoted form of "
            "\"/tmp/a\\\"b\\\\c/vt-vpn-repair.sh\") with administrator privileges\nend timeout");
}

TEST(NetbirdRepair, ScriptIsPrivateAndGoneAfterTheRun) {
  TempDir tmp, bin;
  TestApp t({{"TMPDIR", tmp.path()}});
  const std::string client = acceptedClient(t, bin);
  struct Seen {
    unsigned fileMode = 0, dirMode = 0;
    uid_t owner = 0;
    std::string content;
  } seen;
  std::string scriptPath;
  // The script is inspected from inside the fake administrator run, because it is deleted once
  // that run ends.
  t.runner.setScript([&](const CommandSpec& job) {
    if (isAdminRun(job)) {
      scriptPath = scriptPathOf(job);
      seen.fileMode = test::modeOf(scriptPath);
      seen.dirMode = test::modeOf(dirName(scriptPath));
      struct stat st {};
      ::lstat(scriptPath.c_str(), &st);
      seen.owner = st.st_uid;
      seen.content = test::slurp(scriptPath);
      return RecordingRunner::success("--- DONE ---");
    }
    return RecordingRunner::success();
  });
  triggerNetbirdRepair(*t.app);
  ASSERT_FALSE(scriptPath.empty());
  // The script's folder sits directly under TMPDIR, one level below it.
  EXPECT_EQ(dirName(dirName(scriptPath)), tmp.path()) << "a fresh folder below TMPDIR";
  EXPECT_EQ(seen.fileMode, 0700u);
  EXPECT_EQ(seen.dirMode, 0700u);
  EXPECT_EQ(seen.owner, ::getuid());
  // The script is built from the canonical client path, not the candidate path as listed.
  EXPECT_EQ(seen.content, vpnRepairScript(std::filesystem::canonical(client).string()));
  EXPECT_FALSE(test::exists(scriptPath));
  const auto admin = t.runner.callsTo("osascript");
  ASSERT_FALSE(admin.empty());
  EXPECT_GT(admin[0].job.timeout.count(), 0);
}

// A "-128" in the error, with or without the words, counts as a cancelled prompt. A failure with
// output opens the log and shortens the notice; success reports "sent".
TEST(NetbirdRepair, OutcomesOfTheAdministratorRun) {
  const std::string out300(300, 'o');
  struct Case {
    const char* name;
    CommandResult run;
    std::string title;
    std::string text;  // empty: not compared
    bool logOpened;
  };
  const std::vector<Case> cases = {
      {"cancelled by words", RecordingRunner::failure(1, "execution error: User canceled. (-128)"),
       "Repair VPN — cancelled",
       "Admin password prompt cancelled. Click Repair VPN again and enter your password to authorize the "
       "restart.",
       false},
      {"cancelled by number", RecordingRunner::failure(1, "execution error: (-128)"),
       "Repair VPN — cancelled", "", false},
      {"failed with long output", RecordingRunner::failure(1, out300), "Repair VPN — failed", "", true},
      {"success", RecordingRunner::success("--- DONE ---"), "Repair VPN — sent", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp, bin;
    TestApp t({{"TMPDIR", tmp.path()}});
    // Canonical, because the log and the success notice name the resolved client.
    const std::string client = std::filesystem::canonical(acceptedClient(t, bin)).string();
    t.runner.setScript(
        [&](const CommandSpec& job) { return isAdminRun(job) ? c.run : RecordingRunner::success(); });
    triggerNetbirdRepair(*t.app);
    const std::string logPath = vpnRepairLogPath(*t.app);
    EXPECT_EQ(dirName(logPath), t.app->paths.userStateDir) << "the log is this user's own";
    const auto ns = notes(t.runner);
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(ns[0].title, c.title);
    if (!c.text.empty()) {
      EXPECT_EQ(ns[0].text, c.text);
    }
    const std::string log = test::slurp(logPath);
    // The log records the client, then the exit error (or <nil> on success), then the output
    // section.
    EXPECT_NE(log.find("netbird at " + client + "\nexit error: " + (c.run.ok() ? "<nil>" : c.run.error)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("--- output ---\n" + c.run.output + "\n"), std::string::npos);
    const auto opens = t.runner.callsTo("open");
    EXPECT_EQ(opens.size(), c.logOpened ? 1u : 0u);
    if (c.logOpened) {
      EXPECT_EQ(opens[0].job.args, (std::vector<std::string>{"-e", logPath}));
      // Here the 300-character output is cut to 180 characters plus the ellipsis, followed by the
      // log path.
      EXPECT_EQ(ns[0].text, std::string(180, 'o') + kEllipsis + "\n\nFull output: " + logPath +
                                "\nOpening it now" + kEllipsis);
    }
    if (c.title == "Repair VPN — sent") {
      // The literal is split after the en dash bytes because a hex escape keeps consuming hex
      // digits, so the following "30" would otherwise become part of the escape.
      EXPECT_EQ(ns[0].text, "Daemon reinstalled + started via " + client +
                                ". Check VPN status in 15\xE2\x80\x93"
                                "30s. Log: " +
                                logPath);
    }
  }
}

// A client with the wrong owner is refused before anything is written. The single osascript call
// is the failure notice.
TEST(NetbirdRepair, RefusedClientWritesNothing) {
  TempDir tmp, bin;
  TestApp t({{"TMPDIR", tmp.path()}});
  acceptedClient(t, bin);
  t.app->vpn.repairClientOwner = ::getuid() + 1;
  triggerNetbirdRepair(*t.app);
  ASSERT_EQ(notes(t.runner).size(), 1u);
  EXPECT_EQ(notes(t.runner)[0].title, "Repair VPN — failed");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(t.runner.callsTo("osascript").size() == 1u) << "only the notification";
}

// The first repair is held inside its administrator run. A second trigger arriving meanwhile must
// be turned away with a notice and no administrator run. After the first ends and time passes, a
// further trigger runs again.
TEST(NetbirdRepair, OneRepairAtATime) {
  TempDir tmp, bin;
  TestApp t({{"TMPDIR", tmp.path()}});
  acceptedClient(t, bin);
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  std::atomic<bool> once{false};
  t.runner.setScript([&](const CommandSpec& job) {
    // The exchange makes only the first administrator run block; later ones return at once.
    if (isAdminRun(job) && !once.exchange(true)) {
      entered.set_value();
      releaseF.wait();
      return RecordingRunner::success("--- DONE ---");
    }
    return RecordingRunner::success();
  });
  auto first = std::async(std::launch::async, [&] { triggerNetbirdRepair(*t.app); });
  entered.get_future().wait();
  triggerNetbirdRepair(*t.app);
  release.set_value();
  first.get();
  int adminRuns = 0;
  // Each bool adds 0 or 1, counting administrator runs across every recorded call.
  for (const auto& c : t.runner.calls()) adminRuns += isAdminRun(c.job);
  EXPECT_EQ(adminRuns, 1);
  ASSERT_FALSE(notes(t.runner).empty());
  // The busy notice comes first because the first repair reports only after it is released.
  EXPECT_EQ(notes(t.runner)[0], (Note{"Repair VPN", "A VPN repair is already running."}));
  // Once the first has ended, a new click repairs again.
  t.clock.advance(std::chrono::minutes(10));
  triggerNetbirdRepair(*t.app);
  adminRuns = 0;
  for (const auto& c : t.runner.calls()) adminRuns += isAdminRun(c.job);
  EXPECT_EQ(adminRuns, 2);
}

}  // namespace
}  // namespace vt
