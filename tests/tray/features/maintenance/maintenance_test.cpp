/*
 * Tests the tray's maintenance actions: writing the sync flag, force refresh, opening logs,
 * building a support bundle, restarting the agent and launching companion apps. Each test builds a
 * TestApp whose RecordingRunner stands in for every external program. Notifications and launches
 * are therefore checked as recorded osascript, open and program calls, and notes() turns the
 * notification calls into title and text pairs. Actions that notify from the app's tasks are
 * followed by tasks.wait() before any check. Loopback servers play the agent wherever a probe is
 * needed.
 */
#include "features/maintenance/maintenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/notes.h"

namespace vt {
namespace {

using test::agentAt;
using test::LogCapture;
using test::LoopbackServer;
using test::Note;
using test::notes;
using test::RecordingRunner;
using test::TestApp;

TEST(TriggerSync, WritesTheFlagWithTheLocalTime) {
  TestApp t;
  triggerSync(*t.app);
  const std::string path = t.install.file("sync-flag.txt");
  // The flag holds the clock's current time in local RFC 3339 form.
  EXPECT_EQ(readFile(path), rfc3339Local(t.clock.nowUnix()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask is read by setting and then restoring it; the flag must have mode 0644 with that mask
  // applied.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  t.clock.advance(1s);
  triggerSync(*t.app);
  EXPECT_EQ(readFile(path), rfc3339Local(t.clock.nowUnix())) << "rewritten with the later time";
  // Triggering a sync posts no notification.
  EXPECT_TRUE(notes(t.runner).empty());
}

// A link planted under the flag's name in the install directory: the flag replaces the link, and
// the file it pointed to is left as it was.
TEST(TriggerSync, PlantedLinkIsReplacedNotWrittenThrough) {
  TestApp t;
  test::TempDir elsewhere;
  const std::string victim = elsewhere.write("victim", "precious");
  const std::string path = t.install.file("sync-flag.txt");
  // The link is planted before the first write, so a write through it would reach victim.
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  triggerSync(*t.app);
  EXPECT_EQ(readFile(victim), "precious");
  struct stat st {};
  // lstat inspects the link path itself, which must now be a regular file.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(path), rfc3339Local(t.clock.nowUnix()));
  // The install directory holds only the flag, so no temporary file was left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.install.path()), {}), 1)
      << "no temporary file left";
}

TEST(TriggerSync, MissingInstallDirIsSilent) {
  TestApp t;
  std::filesystem::remove_all(t.install.path());
  LogCapture log;
  triggerSync(*t.app);
  // The request is logged as always; the failed write adds no line, shows nothing, and does not
  // make the agent's folder.
  const auto lines = log.lines();
  // Exactly two lines, the request and the fallback to the flag file; the failed write adds none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Sync triggered by user"), std::string::npos);
  EXPECT_NE(lines[1].find("No matching scheduled task found — writing sync-flag.txt"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(t.install.path()));
  EXPECT_TRUE(t.runner.calls().empty()) << "no notification, no program";
}

TEST(ForceRefresh, ProbeOutcomes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // The note reports version, connection state and transport. An empty version still reads as
  // alive, a 500 with a JSON body counts as alive, and a body that is not JSON counts as a failed
  // probe.
  const std::vector<Case> cases = {
      {"connected", 200, R"({"agent_version":"4.12.3","connected":true,"transport":"wss"})",
       "Agent v4.12.3 alive — connected (wss). status.json reloaded."},
      {"empty version, disconnected", 200, R"({"agent_version":"","connected":false})",
       "Agent v alive — disconnected. status.json reloaded."},
      {"500 with JSON counts as alive", 500, R"({"agent_version":"4.0"})",
       "Agent v4.0 alive — disconnected. status.json reloaded."},
      {"not JSON", 200, "<html>", "Agent local probe FAILED. status.json reloaded from disk only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer agent(LoopbackServer::reply(c.status, c.body));
    TestApp t({}, agentAt(agent.base()));
    // A token is available, yet the probe must not carry it.
    t.writeInstallFile("local-control.token", "tok");
    forceRefresh(*t.app);
    t.app->tasks.wait();
    EXPECT_EQ(notes(t.runner), (std::vector<Note>{{"Vantor Agent — Force Refresh", c.want}}));
    // The status reload may talk to the agent as well; the probe is the one GET /status.
    std::vector<LoopbackServer::Request> probes;
    // Other requests may reach the agent; only /status requests count as the probe.
    for (const auto& r : agent.seen()) {
      if (r.path == "/status") probes.push_back(r);
    }
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, "GET");
    EXPECT_FALSE(probes[0].hasHeader("X-VT-Local-Token")) << "the probe goes without the token";
  }
}

TEST(ForceRefresh, AgentDown) {
  LogCapture log;
  // Nothing listens on this port, so the probe fails.
  TestApp t({}, agentAt("http://127.0.0.1:" + std::to_string(test::closedLoopbackPort())));
  forceRefresh(*t.app);
  t.app->tasks.wait();
  EXPECT_EQ(notes(t.runner),
            (std::vector<Note>{{"Vantor Agent — Force Refresh",
                                "Agent local probe FAILED. status.json reloaded from disk only."}}));
  EXPECT_TRUE(log.sink->contains("Force Refresh requested by user"));
  EXPECT_TRUE(log.sink->contains("Force Refresh: agent /status probe failed: "));
  // The failure is logged under the Force Refresh prefix and not under the ipc one.
  EXPECT_FALSE(log.sink->contains("ipc: agent /status probe failed"));
}

TEST(OpenLogs, FirstExistingLog) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string want;  // below the install directory
  };
  TestApp probe;
  // Today's daily log name, taken from the same fake clock the cases use.
  const std::string today = "logs/sync-" + localTimeText(probe.clock.nowUnix(), "%Y%m%d") + ".log";
  // Order of preference: agent-go.log first, then today's daily log, and never an older daily log.
  // Otherwise the logs folder is opened, even when it does not exist.
  const std::vector<Case> cases = {
      {"agent log", {"logs/agent-go.log", today}, "logs/agent-go.log"},
      {"legacy daily log", {today, "logs/sync-19990101.log"}, today},
      {"neither: the folder", {"logs/other.log"}, "logs"},
      {"no folder either", {}, "logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    for (const auto& f : c.files) t.writeInstallFile(f, "x");
    openLogs(*t.app);
    auto opens = t.runner.callsTo("open");
    ASSERT_EQ(opens.size(), 1u);
    // open gets the one path as its only argument.
    EXPECT_EQ(opens[0].job.args, std::vector<std::string>{t.install.file(c.want)});
  }
}

std::vector<std::string> archiveNames(const std::string& path) {
  std::vector<std::string> out;
  int err = 0;
  // Opens the archive read-only with libzip; a failed open returns an empty list.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return out;
  // Lists the entry names in archive order.
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.emplace_back(zip_get_name(za, i, 0));
  zip_close(za);
  return out;
}

TEST(BuildSupportBundle, SavedOnTheDesktopAndRevealed) {
  TestApp t;
  // The Desktop must exist for the bundle to be saved there.
  t.home.write("Desktop/.keep", "");
  // The hostname is taken from config.json, and its space becomes an underscore in the file name.
  t.writeInstallFile("config.json", R"({"server_url":"https://mgmt","api_key":"k","hostname":"mac 01"})");
  t.writeInstallFile("status.json", R"({"hostname":"ignored"})");
  t.writeInstallFile("tray_config.json", R"({"admin_password_hash":"abc"})");
  t.home.write(".vt-agent/tray.log", "log");
  buildSupportBundle(*t.app);

  // open -R reveals the bundle in its folder rather than opening it.
  auto opens = t.runner.callsTo("open");
  ASSERT_EQ(opens.size(), 1u);
  ASSERT_EQ(opens[0].job.args.size(), 2u);
  EXPECT_EQ(opens[0].job.args[0], "-R");
  const std::string path = opens[0].job.args[1];
  EXPECT_EQ(dirName(path), t.home.file("Desktop"));
  EXPECT_TRUE(hasPrefix(path, t.home.file("Desktop/vt-support-mac_01-"))) << path;
  EXPECT_EQ(notes(t.runner),
            (std::vector<Note>{{"Support Bundle ready", "Saved to " + path + " — opening its folder."}}));
  // config.json is not in the archive although it exists; the manifest comes last.
  EXPECT_EQ(archiveNames(path),
            (std::vector<std::string>{"status.json", "tray_config.json", "tray.log", "manifest.txt"}));
}

TEST(BuildSupportBundle, FailureIsNotified) {
  // The home directory does not exist, so no folder can take the bundle.
  TestApp t(std::map<std::string, std::string>{{"HOME", "/nonexistent-vt-home"}});
  buildSupportBundle(*t.app);
  EXPECT_TRUE(t.runner.callsTo("open").empty());
  auto n = notes(t.runner);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].title, "Support Bundle — failed");
  // The error names a bundle path directly under the missing home.
  EXPECT_TRUE(hasPrefix(n[0].text, "open /nonexistent-vt-home/vt-support-")) << n[0].text;
}

TEST(RestartAgent, FailureIsLoggedAndNotified) {
  LogCapture log;
  TestApp t;
  // Every program fails except osascript posting a notification, so the restart falls back to its
  // later attempts.
  t.runner.setScript([](const CommandSpec& job) {
    if (job.program == "osascript" && job.args[1].rfind("display notification", 0) == 0) {
      return RecordingRunner::success();
    }
    return RecordingRunner::failure(1);
  });
  restartAgent(*t.app);
  t.app->tasks.wait();
  auto calls = t.runner.calls();
  ASSERT_GE(calls.size(), 4u);
  // The first attempt is kickstart -k on the agent's system service.
  EXPECT_EQ(calls[0].job.args, (std::vector<std::string>{"kickstart", "-k", "system/com.vantor.agent"}));
  EXPECT_EQ(calls[3].job.program, "osascript");
  // The fourth call retries through osascript's do shell script; its failure produces err.
  EXPECT_TRUE(hasPrefix(calls[3].job.args[1], "do shell script ")) << calls[3].job.args[1];
  const std::string err = "restart com.vantor.agent with administrator privileges: exit status 1";
  // The note and the log carry the same error text.
  EXPECT_EQ(notes(t.runner), (std::vector<Note>{{"Vantor Agent", "Agent restart failed: " + err}}));
  EXPECT_TRUE(log.sink->contains("Agent restart requested by user"));
  EXPECT_TRUE(log.sink->contains("Agent restart failed: " + err));
}

TEST(RestartAgent, SuccessIsOnlyLogged) {
  LogCapture log;
  TestApp t;
  restartAgent(*t.app);
  t.app->tasks.wait();
  // When every command succeeds, the first restart attempt is the only call and nothing is shown.
  EXPECT_EQ(t.runner.calls().size(), 1u);
  EXPECT_TRUE(notes(t.runner).empty());
  EXPECT_TRUE(log.sink->contains("Agent restart: Restarted com.vantor.agent via launchctl"));
}

TEST(CompanionApps, ManagerAndCleaner) {
  LogCapture log;
  {
    TestApp t;
    // t only supplies an install directory holding the manager file for the second app.
    std::string exe = t.install.write("bin/manager", "x");
    // VT_MANAGER_PATH points the manager lookup at that file.
    TestApp withManager(std::map<std::string, std::string>{{"VT_MANAGER_PATH", exe}});
    openAgentManager(*withManager.app, "vt-agent-manager:diag");
    auto starts = withManager.runner.callsTo(exe);
    ASSERT_EQ(starts.size(), 1u);
    // The section name is mapped to the arguments -path diagnostics.
    EXPECT_EQ(starts[0].job.args, (std::vector<std::string>{"-path", "diagnostics"}));
    // The manager is started without waiting for it to exit.
    EXPECT_FALSE(starts[0].waited);
    EXPECT_TRUE(log.sink->contains("Open Management: launched (section=\"vt-agent-manager:diag\")"));
  }
  {
    TestApp t(std::map<std::string, std::string>{{"VT_MANAGER_PATH", "/nonexistent/vt-agent-manager"}});
    // A path that does not exist ends in a note instead of a launch.
    openAgentManager(*t.app, "");
    t.app->tasks.wait();
    EXPECT_EQ(
        notes(t.runner),
        (std::vector<Note>{
            {"Vantor Agent",
             "Vantor Agent Manager is not installed. Expected under Program Files or /Applications."}}));
    EXPECT_TRUE(log.sink->contains("Open Management: Vantor Agent Manager not found"));
  }
  {
    TestApp t;
    // With no vt-cleaner in the install directory, the action only notifies.
    openCleaningAgent(*t.app);
    t.app->tasks.wait();
    EXPECT_EQ(notes(t.runner),
              (std::vector<Note>{{"VT Cleaning Agent", "The cleaning window is not installed yet."}}));
    EXPECT_TRUE(log.sink->contains("Open VT Cleaning Agent: VT Cleaning Agent not found"));
  }
  {
    TestApp t;
    t.writeInstallFile("vt-cleaner", "x");
    openCleaningAgent(*t.app);
    auto starts = t.runner.callsTo(t.install.file("vt-cleaner"));
    ASSERT_EQ(starts.size(), 1u);
    // The cleaner is started from the install directory with no arguments.
    EXPECT_TRUE(starts[0].job.args.empty());
    EXPECT_TRUE(log.sink->contains("VT Cleaning Agent launched"));
  }
}

}  // namespace
}  // namespace vt
