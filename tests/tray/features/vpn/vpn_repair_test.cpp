/*
 * Tests the user-triggered VPN repair from the click through to the root script's own behaviour. A
 * click first asks the local agent over loopback. If the agent fails, the repair falls back to
 * finding a netbird client, checking that it and every folder above it belong to root alone, and
 * writing a private script below TMPDIR. That script is run through osascript with administrator
 * privileges and then removed. Results go to a per-user repair log, the tray log and one notice.
 * Tests swap the stat function for rootView so their temporary files pass as root's, and
 * ScriptStandIns runs the real script against fake launchctl, ps and netbird programs.
 */
#include "features/vpn/vpn_repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "base/fileutil.h"
#include "base/textfmt.h"
#include "services/app.h"
#include "services/dialogs.h"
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

// Appended wherever text is cut short; the expected notices below are built with it.
const std::string kEllipsis = "\xE2\x80\xA6";

// How the repair's checks see a test's files: ours are root's, and the folders above `inside`
// (the system's own, whatever this machine's temporary folder is) are root's 0755 folders.
// tweak, when set, changes what a path looks like afterwards.
RepairStat rootView(const std::string& inside,
                    std::function<void(const std::string&, struct stat&)> tweak = nullptr) {
  // Returns -1 when stat fails, as stat does, so missing paths still read as unresolvable.
  return [inside, tweak](const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) return -1;
    // Files made by this test run belong to the current user; reporting them as uid 0 lets them
    // pass the ownership check.
    if (st.st_uid == ::getuid()) st.st_uid = 0;
    // Any path not under `inside` (for example "/" or the folders holding the temporary folder) is
    // reported as a root-owned 0755 folder, whatever it really is.
    if (path.compare(0, inside.size(), inside) != 0) {
      st.st_uid = 0;
      st.st_mode = S_IFDIR | 0755;
    }
    // Applied last so a case can override both rewrites above, as topIsOpen does for "/".
    if (tweak) tweak(path, st);
    return 0;
  };
}

// A client the repair accepts: an executable of ours, writable only by us, taken as root's.
std::string acceptedClient(TestApp& t, TempDir& dir, const std::string& name = "netbird") {
  // 0755 makes it executable while leaving it writable only by its owner, which the checks
  // require.
  const std::string path = dir.write(name, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  t.app->vpn.repairCandidates = {path};
  // The repair judges the resolved path, so `inside` must also be canonical for the prefix match
  // in rootView to hit it.
  t.app->vpn.repairStat = rootView(std::filesystem::canonical(dir.path()).string());
  return path;
}

// The script path named in the administrator AppleScript.
std::string scriptPathOf(const CommandSpec& job) {
  // The second argument holds the AppleScript text; the path is taken between `quoted form of "`
  // and the next `")`, matching the form checked in AppleScriptEscapesTheScriptPath.
  const std::string& s = job.args.at(1);
  const std::string head = "quoted form of \"";
  const size_t a = s.find(head) + head.size();
  return s.substr(a, s.find("\")", a) - a);
}

// Tells the privileged script run apart from the other commands the recording runner sees, such as
// the shell lookup or `open`.
bool isAdminRun(const CommandSpec& job) {
  return job.program == "osascript" && job.args.size() == 2 &&
         job.args[1].find("with administrator privileges") != std::string::npos;
}

// A 200 from the agent ends the repair with its reply shown; a 404, a 500 or a refused connection
// falls back to the direct shell path, which here finds no client.
TEST(NetbirdRepair, AgentFirst) {
  const std::string long300(300, 'r');
  std::string overLines;  // 50 KB of reply over many lines: one cut line in the log and the notice
  while (overLines.size() < 50'000) overLines += "restarting daemon\n";
  struct Case {
    const char* name;
    int status;  // 0: nothing listens
    std::string body;
    std::string logged;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"200 ends it", 200, long300, "netbird-repair result (200): " + long300, false},
      {"200 over many lines", 200, overLines,
       "netbird-repair result (200): " + oneLineExcerpt(overLines, 1024) + "\n", false},
      {"404 falls back", 404, "nope",
       "netbird-repair returned 404 — agent is out of date, falling back to direct shell", true},
      {"500 falls back", 500, "boom", "netbird-repair result (500): boom — falling back to direct shell",
       true},
      {"refused falls back", 0, "", "netbird-repair connection failed (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    // Built even for status 0, but unused then, because the app is pointed at a closed loopback
    // address so the connection is refused.
    LoopbackServer agent(LoopbackServer::reply(c.status ? c.status : 200, c.body, "text/plain"));
    TempDir tmp;
    // TMPDIR points at tmp so the emptiness check below sees anything the fallback would have
    // written.
    TestApp t({{"TMPDIR", tmp.path()}}, test::agentAt(c.status ? agent.base() : test::closedLoopbackBase()));
    t.app->vpn.repairCandidates = {};  // and the login shell finds nothing either
    triggerNetbirdRepair(*t.app);
    EXPECT_TRUE(log.sink->contains("Repair VPN triggered by user"));
    EXPECT_TRUE(log.sink->contains(c.logged));
    if (c.direct) {
      const auto shells = t.runner.callsTo("/bin/bash");
      ASSERT_EQ(shells.size(), 1u);
      // The fallback looks the client up through a login shell, and that run must carry a
      // time-out.
      EXPECT_EQ(shells[0].job.args, (std::vector<std::string>{"-lc", "command -v netbird"}));
      EXPECT_GT(shells[0].job.timeout.count(), 0);
      ASSERT_EQ(notes(t.runner).size(), 1u);
      EXPECT_EQ(notes(t.runner)[0].title, "Repair VPN — netbird not found");
      // With no client found, no script is written and no administrator run happens.
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "nothing is written without a client";
    } else {
      // The notice shows the agent's reply cut to one line of 220 characters with an ellipsis,
      // then escaped for AppleScript.
      EXPECT_EQ(notes(t.runner), (std::vector<Note>{{"Repair VPN — done", escapeAppleScript(oneLineExcerpt(
                                                                              c.body, 220, kEllipsis))}}));
      // A successful agent reply means the shell fallback is never tried.
      EXPECT_TRUE(t.runner.callsTo("/bin/bash").empty());
    }
  }
}

// An empty problem means accepted, and only then is `resolved` filled with the canonical path;
// every other case names the first check that failed.
TEST(NetbirdRepair, ClientAndItsFoldersMustBeRootsAlone) {
  TempDir base;
  // Expected problem strings name canonical folders, so the base path is resolved the same way.
  const std::string dir = std::filesystem::canonical(base.path()).string();
  const std::string good = base.write("bin/netbird", "x");
  ::chmod(good.c_str(), 0755);
  const std::string groupWritable = base.write("bin/gw", "x");
  ::chmod(groupWritable.c_str(), 0775);
  const std::string link = dir + "/link";
  ::symlink(good.c_str(), link.c_str());
  // A folder anyone may change, one anyone may add to but only owners rename in (like /tmp),
  // and one of another user.
  const std::string open = base.write("open/netbird", "x");
  ::chmod(open.c_str(), 0755);
  ::chmod((dir + "/open").c_str(), 0777);
  // A sticky 01777 folder passes while the plain 0777 one fails: only owners can rename entries in
  // it.
  const std::string sticky = base.write("sticky/netbird", "x");
  ::chmod(sticky.c_str(), 0755);
  ::chmod((dir + "/sticky").c_str(), 01777);
  const std::string users = base.write("users/netbird", "x");
  ::chmod(users.c_str(), 0755);
  // rootView has already mapped this user to root; setting uid 501 afterwards simulates a folder
  // of another user.
  auto usersFolderIsNotRoots = [dir](const std::string& p, struct stat& st) {
    if (p == dir + "/users") st.st_uid = 501;
  };
  auto clientIsNotRoots = [good](const std::string& p, struct stat& st) {
    if (p == good) st.st_uid = 501;
  };
  struct Case {
    std::string path;
    std::function<void(const std::string&, struct stat&)> tweak;
    std::string problem;
    std::string resolved;
  };
  const std::vector<Case> cases = {
      {good, nullptr, "", good},
      {link, nullptr, "", good},  // taken at the resolved path
      {sticky, nullptr, "", sticky},
      {"netbird", nullptr, "not an absolute path", ""},
      {dir + "/bin", nullptr, "not a regular file", ""},
      {groupWritable, nullptr, "writable by others", ""},
      {good, clientIsNotRoots, "not owned by root", ""},
      {link, clientIsNotRoots, "not owned by root", ""},
      {dir + "/missing", nullptr, "cannot be resolved", ""},
      {open, nullptr, "folder " + dir + "/open is writable by others", ""},
      {users, usersFolderIsNotRoots, "folder " + dir + "/users is not owned by root", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string resolved;
    // `resolved` stays empty for every rejected path.
    EXPECT_EQ(repairClientProblem(c.path, rootView(dir, c.tweak), &resolved), c.problem);
    EXPECT_EQ(resolved, c.resolved);
  }
  // The folders up to the root are examined, not only the client's own.
  auto topIsOpen = [](const std::string& p, struct stat& st) {
    // "/" lies outside dir, so rootView reports it as 0755; overriding it to 0777 proves the walk
    // goes all the way up.
    if (p == "/") st.st_mode = S_IFDIR | 0777;
  };
  EXPECT_EQ(repairClientProblem(good, rootView(dir, topIsOpen), nullptr), "folder / is writable by others");
}

// The client path is one single-quoted word: quotes, dollar signs and backticks stay text.
TEST(NetbirdRepair, ScriptQuotesTheClientPath) {
  TempDir dir;
  const std::string marker = dir.path() + "/ran";
  // Holds a single quote, double quotes, $(...), backticks, $HOME and a trailing backslash; if any
  // substitution ran, the marker file would be created.
  const std::string path = dir.path() + "/it's \"$(touch " + marker + ")\" `touch " + marker + "` $HOME\\";
  const std::string script = vpnRepairScript(path);
  // The script must open with the NB_PATH assignment, and only that first line is executed here.
  ASSERT_EQ(script.rfind("NB_PATH=", 0), 0u);
  const std::string first = script.substr(0, script.find('\n'));
  ExecRunner runner;
  CommandSpec job;
  job.program = "/bin/bash";
  // Printing the variable back must give the path byte for byte.
  job.args = {"-c", first + "\nprintf %s \"$NB_PATH\""};
  job.timeout = std::chrono::seconds(10);
  const CommandResult r = runner.run(job);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, path);
  EXPECT_FALSE(test::exists(marker)) << "nothing but the assignment ran";
}

// Stand-ins for the programs the repair script runs as root, answering as a case needs, each
// logging its arguments to calls/<name>; and a folder of LaunchDaemons holding NetBird's.
struct ScriptStandIns {
  struct Answer {
    int rc = 0;
    std::string out;
  };
  // By default bootout answers status 3, as when nothing is loaded; the script must carry on
  // regardless.
  Answer bootout{3, "Boot-out failed: 3: No such process"};
  Answer bootstrap;
  Answer kickstart;
  // Decides what ps and pgrep report, that is, whether the daemon looks alive at the end.
  bool daemonRunsAtTheEnd = true;
  bool plist = true;

  TempDir dir;
  std::string bin() const { return dir.path() + "/bin"; }
  std::string calls(const std::string& name) const { return test::slurp(dir.path() + "/calls/" + name); }

  void tool(const std::string& name, const std::string& body) const {
    const std::string path = dir.write(
        "bin/" + name, "#!/bin/sh\necho \"$*\" >> '" + dir.path() + "/calls/" + name + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  static std::string answer(const Answer& a) {
    return "echo " + shellSingleQuote(a.out) + "; exit " + std::to_string(a.rc);
  }

  // Writes the stand-ins; the places that make the script use them.
  VPNRepairPlaces places() const {
    dir.write("calls/.keep", "");
    dir.write("daemons/.keep", "");
    if (plist) dir.write("daemons/io.netbird.client.plist", "<plist/>");
    // launchctl answers per subcommand; any other subcommand exits 64.
    tool("launchctl", "case \"$1\" in\n bootout) " + answer(bootout) + ";;\n bootstrap) " +
                          answer(bootstrap) + ";;\n kickstart) " + answer(kickstart) + ";;\nesac\nexit 64");
    tool("defaults", "echo io.netbird.client");
    tool("pkill", "exit 1");
    tool("sleep", "exit 0");  // no real waits
    tool("ps", daemonRunsAtTheEnd ? "echo 'root 812 1 0 netbird service run'" : "echo 'root 1 0 0 launchd'");
    tool("pgrep", daemonRunsAtTheEnd ? "exit 0" : "exit 1");
    // Prints a connected status so tests can find it in the script's output.
    tool("netbird", "echo '{\"management\":{\"connected\":true}}'");
    VPNRepairPlaces places;
    // The stand-ins first; ls and grep are the system's.
    places.searchPath = bin() + ":/usr/bin:/bin";
    places.daemonsDir = dir.path() + "/daemons";
    return places;
  }

  // Runs a script as the administrator run would.
  static CommandResult runScript(const std::string& script) {
    ExecRunner runner;
    CommandSpec job;
    job.program = "/bin/bash";
    // Passing the script path as bash's only argument mirrors the `/bin/bash <quoted path>` that
    // the AppleScript runs.
    job.args = {script};
    job.timeout = std::chrono::seconds(30);
    return runner.run(job);
  }

  // Runs the script for the client at clientPath (empty: the status step is skipped).
  CommandResult run(const std::string& clientPath) const {
    const VPNRepairPlaces p = places();
    return runScript(dir.write("vt-vpn-repair.sh",
                               vpnRepairScript(clientPath, clientPath.empty() ? "not root's own" : "", p)));
  }
};

TEST(NetbirdRepair, ScriptJudgesTheRepairByTheDaemonAtTheEnd) {
  using Answer = ScriptStandIns::Answer;
  // Status 5 is the already-loaded answer: the cases show the script then repeats bootout and
  // bootstrap once, while status 1 gets no retry.
  const Answer loaded{5, "Bootstrap failed: 5: Input/output error"};
  struct Case {
    const char* name;
    Answer bootstrap, kickstart;
    bool running;
    int exitCode;
    std::string said;  // in the output
    std::string launchctlCalls;
  };
  const std::string bootoutBootstrap = "bootout system {P}\nbootstrap system {P}\n";
  const std::string kick = "kickstart -k system/io.netbird.client\n";
  const std::vector<Case> cases = {
      {"fresh start", {}, {}, true, 0, "--- DONE ---", bootoutBootstrap + kick},
      {"already loaded: bootstrap fails twice, kickstart restarts it",
       loaded,
       {},
       true,
       0,
       "NOTE: launchctl bootstrap failed (status 5)",
       bootoutBootstrap + bootoutBootstrap + kick},
      {"bootstrap fails otherwise, kickstart restarts it",
       {1, "Bootstrap failed: 1: Operation not permitted"},
       {},
       true,
       0,
       "NOTE: launchctl bootstrap failed (status 1)",
       bootoutBootstrap + kick},
      {"kickstart fails",
       {},
       {113, "Could not find service"},
       false,
       1,
       "ERROR: launchctl kickstart failed",
       bootoutBootstrap + kick},
      {"kickstart fails though something runs",
       loaded,
       {113, "Could not find service"},
       true,
       1,
       "ERROR: launchctl kickstart failed",
       bootoutBootstrap + bootoutBootstrap + kick},
      {"daemon not running at the end",
       {},
       {},
       false,
       1,
       "ERROR: the netbird daemon is not running",
       bootoutBootstrap + kick},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptStandIns s;
    s.bootstrap = c.bootstrap;
    s.kickstart = c.kickstart;
    s.daemonRunsAtTheEnd = c.running;
    const std::string client = s.bin() + "/netbird";
    const CommandResult r = s.run(client);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    std::string want = c.launchctlCalls;
    const std::string plist = s.dir.path() + "/daemons/io.netbird.client.plist";
    // Replaces each {P} with the real plist path in the expected launchctl log.
    for (size_t at; (at = want.find("{P}")) != std::string::npos;) want.replace(at, 3, plist);
    EXPECT_EQ(s.calls("launchctl"), want);
    // Every case kills any running netbird with SIGKILL before the launchctl steps.
    EXPECT_EQ(s.calls("pkill"), "-9 -x netbird\n");
    EXPECT_EQ(s.calls("netbird"), "status --json\n") << "the status is printed with the client";
    EXPECT_NE(r.output.find("\"connected\":true"), std::string::npos);
  }
}

TEST(NetbirdRepair, ScriptWithoutPlistOrClient) {
  ScriptStandIns none;
  none.plist = false;
  CommandResult r = none.run(none.bin() + "/netbird");
  // Without a plist the script fails before touching launchctl and reports that no file matched.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("ERROR: no netbird LaunchDaemon plist found"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("(none matching)"), std::string::npos) << r.output;
  EXPECT_EQ(none.calls("launchctl"), "");

  ScriptStandIns skipped;
  r = skipped.run("");
  // Skipping the client leaves the exit status at 0, and the restart still happens.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("(skipped: not root's own)"), std::string::npos) << r.output;
  EXPECT_EQ(skipped.calls("netbird"), "") << "the client is not run";
  EXPECT_NE(skipped.calls("launchctl").find("kickstart -k system/io.netbird.client"), std::string::npos)
      << "the restart still runs";
}

TEST(NetbirdRepair, AppleScriptEscapesTheScriptPath) {
  // Quotes and backslashes in the path are escaped for an AppleScript string, and the run is
  // wrapped in a 120-second AppleScript timeout.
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
  // The file is inspected inside the runner callback, because it is already deleted once
  // triggerNetbirdRepair returns.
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
  // Two levels up from the script is TMPDIR, so each run gets its own new folder there.
  EXPECT_EQ(dirName(dirName(scriptPath)), tmp.path()) << "a fresh folder below TMPDIR";
  EXPECT_EQ(seen.fileMode, 0700u);
  EXPECT_EQ(seen.dirMode, 0700u);
  EXPECT_EQ(seen.owner, ::getuid());
  // The script names the canonical client path, not the path given as a candidate.
  EXPECT_EQ(seen.content, vpnRepairScript(std::filesystem::canonical(client).string()));
  EXPECT_NE(seen.content.find("\nPATH='/usr/bin:/bin:/usr/sbin:/sbin'\nexport PATH\n"), std::string::npos)
      << "root looks its commands up in the system folders only";
  EXPECT_FALSE(test::exists(scriptPath));
  const auto admin = t.runner.callsTo("osascript");
  ASSERT_FALSE(admin.empty());
  EXPECT_GT(admin[0].job.timeout.count(), 0);
}

TEST(NetbirdRepair, OutcomesOfTheAdministratorRun) {
  const std::string out300(300, 'o');
  std::string overLines;
  while (overLines.size() < 1024 * 1024) overLines += "+ launchctl kickstart -k system/io.netbird.client\n";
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
      {"success with a megabyte over lines", RecordingRunner::success(overLines), "Repair VPN — sent", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp, bin;
    TestApp t({{"TMPDIR", tmp.path()}});
    // The repair log names the resolved client, so the expected text uses the canonical path.
    const std::string client = std::filesystem::canonical(acceptedClient(t, bin)).string();
    t.runner.setScript(
        [&](const CommandSpec& job) { return isAdminRun(job) ? c.run : RecordingRunner::success(); });
    test::LogCapture tray;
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
    // The log records the client and the run's error, or "<nil>" on success.
    EXPECT_NE(log.find("netbird at " + client + "\nexit error: " + (c.run.ok() ? "<nil>" : c.run.error)),
              std::string::npos)
        << log;
    // The repair log keeps the output whole, only trimmed at its ends.
    EXPECT_NE(log.find("--- output ---\n" + trimSpace(c.run.output) + "\n"), std::string::npos)
        << "the repair log keeps the whole output";
    // The tray's log gets one cut line of it.
    if (c.title != "Repair VPN — cancelled") {
      // Cancelled runs are not checked here.
      EXPECT_TRUE(tray.sink->contains(oneLineExcerpt(c.run.output, 1024) + "\n"));
    }
    const auto opens = t.runner.callsTo("open");
    EXPECT_EQ(opens.size(), c.logOpened ? 1u : 0u);
    if (c.logOpened) {
      EXPECT_EQ(opens[0].job.args, (std::vector<std::string>{"-e", logPath}));
      // For 300 'o's the notice keeps the first 180 and an ellipsis, then names the log, which is
      // opened with `open -e`.
      EXPECT_EQ(ns[0].text, std::string(180, 'o') + kEllipsis + " — Full output: " + logPath +
                                " — Opening it now" + kEllipsis);
    }
    if (c.title == "Repair VPN — sent") {
      EXPECT_EQ(ns[0].text, "Daemon reinstalled + started via " + client +
                                ". Check VPN status in 15\xE2\x80\x93"
                                "30s. Log: " +
                                logPath);
    }
  }
}

// A client root must not run (a user's Homebrew link) leaves out the status printout only; a
// service that was still loaded is restarted all the same, and the user is told so.
TEST(NetbirdRepair, ClientRootMayNotRunOnlySkipsTheStatusStep) {
  TempDir tmp, bin;
  TestApp t({{"TMPDIR", tmp.path()}});
  const std::string client = acceptedClient(t, bin);
  const std::string real = std::filesystem::canonical(client).string();
  // The resolved client reads as uid 501, so repairClientProblem returns "not owned by root" and
  // the repair goes on without a client.
  t.app->vpn.repairStat = rootView(std::filesystem::canonical(bin.path()).string(),
                                   [real](const std::string& p, struct stat& st) {
                                     if (p == real) st.st_uid = 501;
                                   });
  ScriptStandIns standIns;
  // Bootstrap status 5 simulates a service that is still loaded, so the kickstart path must
  // restart it.
  standIns.bootstrap = {5, "Bootstrap failed: 5: Input/output error"};
  t.app->vpn.repairPlaces = standIns.places();
  std::string script;
  t.runner.setScript([&](const CommandSpec& job) {
    if (isAdminRun(job)) {
      script = test::slurp(scriptPathOf(job));
      return ScriptStandIns::runScript(scriptPathOf(job));
    }
    return RecordingRunner::success();
  });
  test::LogCapture log;
  triggerNetbirdRepair(*t.app);
  EXPECT_NE(standIns.calls("launchctl").find("kickstart -k system/io.netbird.client"), std::string::npos);
  EXPECT_NE(test::slurp(vpnRepairLogPath(*t.app))
                .find("(skipped: not running " + client + " as root: not owned by root)"),
            std::string::npos)
      << "the client was not run";
  EXPECT_TRUE(t.runner.callsTo("open").empty()) << "no log opened";
  // The script opens with an empty NB_PATH and an NB_SKIP holding the reason, which the script
  // prints in place of the status.
  EXPECT_EQ(script.rfind("NB_PATH=''\nNB_SKIP='not running " + client + " as root: not owned by root'\n", 0),
            0u)
      << script;
  EXPECT_TRUE(log.sink->contains("direct-shell repair: not running " + client +
                                 " as root: not owned by root; the status step is left out"));
  // Only what ran is named: no client was asked for the daemon's status.
  EXPECT_EQ(notes(t.runner),
            (std::vector<Note>{{"Repair VPN — sent",
                                "Daemon reinstalled + started. Check VPN status in 15\xE2\x80\x93"
                                "30s. Log: " +
                                    vpnRepairLogPath(*t.app)}}));
}

TEST(NetbirdRepair, OneRepairAtATime) {
  TempDir tmp, bin;
  TestApp t({{"TMPDIR", tmp.path()}});
  acceptedClient(t, bin);
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  // Only the first administrator run blocks; later ones succeed at once.
  std::atomic<bool> once{false};
  t.runner.setScript([&](const CommandSpec& job) {
    if (isAdminRun(job) && !once.exchange(true)) {
      entered.set_value();
      releaseF.wait();
      return RecordingRunner::success("--- DONE ---");
    }
    return RecordingRunner::success();
  });
  // The first click runs on another thread and stays inside its administrator run until release is
  // set.
  auto first = std::async(std::launch::async, [&] { triggerNetbirdRepair(*t.app); });
  entered.get_future().wait();
  // This second click arrives while the first is still running, so it must only post the "already
  // running" notice.
  triggerNetbirdRepair(*t.app);
  release.set_value();
  // get() waits for the first repair to finish and rethrows anything it threw.
  first.get();
  int adminRuns = 0;
  for (const auto& c : t.runner.calls()) adminRuns += isAdminRun(c.job);
  EXPECT_EQ(adminRuns, 1);
  ASSERT_FALSE(notes(t.runner).empty());
  EXPECT_EQ(notes(t.runner)[0], (Note{"Repair VPN", "A VPN repair is already running."}));
  // Once the first has ended, a new click repairs again.
  t.clock.advance(std::chrono::minutes(10));
  // A click after the first repair has finished must start a second administrator run.
  triggerNetbirdRepair(*t.app);
  adminRuns = 0;
  for (const auto& c : t.runner.calls()) adminRuns += isAdminRun(c.job);
  EXPECT_EQ(adminRuns, 2);
}

}  // namespace
}  // namespace vt
