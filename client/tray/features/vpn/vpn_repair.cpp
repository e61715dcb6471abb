#include "features/vpn/vpn_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "services/app.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/agent_access.h"
#include "localctl/agent_client.h"
#include "services/dialogs.h"
#include "services/notifications.h"
#include "features/vpn/vpn_toggle.h"

namespace vt {

namespace {

constexpr std::chrono::seconds kRepairAgentTimeout{60};
constexpr std::chrono::seconds kLoginShellTimeout{15};
// The password prompt may stay open for a while; a run this long is given up.
constexpr std::chrono::seconds kRepairRunTimeout{600};
constexpr size_t kRepairReplyCap = 64 * 1024;
constexpr const char* kEllipsis = "\xE2\x80\xA6";  // …
// What the log shows of the agent's reply or the script's output; the repair log holds all of it.
constexpr size_t kLoggedOutput = 1024;

constexpr const char* kNotFoundText =
    "NetBird CLI not installed at /usr/local/bin, /opt/homebrew/bin, or /Applications/NetBird.app. Re-run "
    "NETBIRD_JOIN from RMM, or install netbird manually.";

// Run as root. Commands are looked up only in the system folders named by PATH in the script's
// header. A bootstrap that fails usually means launchd still holds the service ("5: Input/output
// error"), and the kickstart that follows restarts it all the same: the outcome is whether the
// kickstart worked and the daemon runs at the end, not what the bootstrap said.
constexpr const char* kFixedScript = R"SH(set -x
PLIST=""
FAILED=0
for p in "$DAEMONS/netbird.plist" "$DAEMONS/io.netbird.daemon.plist" "$DAEMONS/com.wiretrustee.daemon.plist" "$DAEMONS/io.netbird.client.plist" "$DAEMONS/com.netbird.daemon.plist"; do
  if [ -f "$p" ]; then PLIST="$p"; break; fi
done
if [ -z "$PLIST" ]; then
  for p in "$DAEMONS"/*netbird*.plist "$DAEMONS"/*wiretrustee*.plist; do
    if [ -f "$p" ]; then PLIST="$p"; break; fi
  done
fi
if [ -z "$PLIST" ]; then
  echo "ERROR: no netbird LaunchDaemon plist found"
  ls "$DAEMONS/" | grep -iE "netbird|wiretrustee" || echo "  (none matching)"
  exit 1
fi
echo "Using plist: $PLIST"
LABEL=$(defaults read "$PLIST" Label 2>/dev/null)
if [ -z "$LABEL" ]; then LABEL="${PLIST##*/}"; LABEL="${LABEL%.plist}"; fi
echo "Label: $LABEL"
echo "--- pkill (force-kill any wedged daemon) ---"
pkill -9 -x netbird || true
echo "--- launchctl bootout system $PLIST ---"
launchctl bootout system "$PLIST" 2>&1 || true
sleep 2
echo "--- launchctl bootstrap system $PLIST (attempt 1) ---"
BOOT_OUT=$(launchctl bootstrap system "$PLIST" 2>&1)
BOOT_RC=$?
echo "$BOOT_OUT"
if echo "$BOOT_OUT" | grep -qi "input/output error\|5:"; then
  echo "--- bootstrap retry after 3s ---"
  sleep 3
  launchctl bootout system "$PLIST" 2>&1 || true
  sleep 1
  launchctl bootstrap system "$PLIST" 2>&1
  BOOT_RC=$?
fi
if [ "$BOOT_RC" -ne 0 ]; then echo "NOTE: launchctl bootstrap failed (status $BOOT_RC); the service may still be loaded, the kickstart restarts it"; fi
echo "--- launchctl kickstart -k system/$LABEL ---"
if ! launchctl kickstart -k "system/$LABEL" 2>&1; then echo "ERROR: launchctl kickstart failed"; FAILED=1; fi
echo "--- daemon process check ---"
sleep 2
ps -ef | grep -i netbird | grep -v grep || echo "(no netbird process found)"
if ! pgrep -x netbird >/dev/null 2>&1; then echo "ERROR: the netbird daemon is not running"; FAILED=1; fi
echo "--- netbird status ---"
if [ -n "$NB_PATH" ]; then
  "$NB_PATH" status --json 2>&1 || "$NB_PATH" status 2>&1 || true
else
  echo "(skipped: $NB_SKIP)"
fi
echo "--- DONE ---"
exit $FAILED)SH";

std::string tempDir(App& app) {
  std::string dir = app.env.get("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// Writes data to a new file that must not exist yet and is never reached through a link.
std::string writeNewFile(const std::string& path, const std::string& data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errnoText("open", path, errno);
  std::string err;
  if (::fchmod(fd, mode) != 0) err = errnoText("chmod", path, errno);
  if (err.empty()) err = writeAll(fd, data, path);
  if (::close(fd) != 0 && err.empty()) err = errnoText("close", path, errno);
  return err;
}

// Rewrites this user's own log file; a link or another user's file is refused.
std::string writeOwnLog(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errnoText("open", path, errno);
  struct stat st {};
  std::string err;
  if (::fstat(fd, &st) != 0) {
    err = errnoText("stat", path, errno);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    err = "open " + path + ": not a regular file of this user";
  } else if (::ftruncate(fd, 0) != 0) {
    err = errnoText("truncate", path, errno);
  }
  if (err.empty()) err = writeAll(fd, data, path);
  if (::close(fd) != 0 && err.empty()) err = errnoText("close", path, errno);
  return err;
}

bool cancelled(const std::string& output) {
  const std::string lower = toLower(output);
  return lower.find("user canceled") != std::string::npos ||
         lower.find("user cancelled") != std::string::npos || output.find("(-128)") != std::string::npos;
}

// Ends a repair's claim on every path.
struct RepairClaim {
  std::atomic<bool>& flag;
  ~RepairClaim() { flag.store(false); }
};

void directRepair(App& app) {
  const std::string found = findNetbirdForRepair(app);
  if (found.empty()) {
    showOutcomeNotification(app, "Repair VPN — netbird not found", kNotFoundText);
    return;
  }
  // The client only prints the daemon's status at the end: when root may not run it safely, that
  // step is left out of the script and the restart goes ahead without it.
  std::string resolved;
  const std::string problem = repairClientProblem(found, app.vpn.repairStat, &resolved);
  // Named in the log and the notification; a path from the login shell may hold anything.
  const std::string client = escapeControls(problem.empty() ? resolved : found);
  std::string skip;
  if (!problem.empty()) {
    skip = "not running " + client + " as root: " + problem;
    logf("direct-shell repair: %s; the status step is left out", logText(skip).c_str());
  }

  // A private directory of our own, so that no other user can prepare or swap the script.
  std::string tmpl = joinPath(tempDir(app), "vt-vpn-repair.XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  std::string scriptErr;
  std::string dir;
  if (!::mkdtemp(buf.data())) {
    scriptErr = errnoText("mkdtemp", tmpl, errno);
  } else {
    dir = buf.data();
    scriptErr =
        writeNewFile(joinPath(dir, "vt-vpn-repair.sh"),
                     vpnRepairScript(problem.empty() ? resolved : "", skip, app.vpn.repairPlaces), 0700);
  }
  if (!scriptErr.empty()) {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    showOutcomeNotification(app, "Repair VPN — failed", "Could not write repair script: " + scriptErr);
    logf("direct-shell repair script write failed: %s", logText(scriptErr).c_str());
    return;
  }
  const std::string scriptPath = joinPath(dir, "vt-vpn-repair.sh");

  CommandSpec job;
  job.program = "osascript";
  job.args = {"-e", vpnRepairAppleScript(scriptPath)};
  job.timeout = kRepairRunTimeout;
  const CommandResult r = app.runner.run(job);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const std::string output = trimSpace(r.output);
  const std::string runError = r.ok() ? std::string("<nil>") : r.error;

  const std::string logPath = vpnRepairLogPath(app);
  const std::string logBody = "Repair VPN run at " + rfc3339Local(app.clock.nowUnix()) + "\nnetbird at " +
                              client + "\nexit error: " + runError + "\n\n--- output ---\n" + output + "\n";
  if (const std::string err = writeOwnLog(logPath, logBody); !err.empty()) {
    logf("Failed to write VPN repair log to %s: %s", logPath.c_str(), logText(err).c_str());
  }

  if (!r.ok()) {
    if (cancelled(output)) {
      showOutcomeNotification(
          app, "Repair VPN — cancelled",
          "Admin password prompt cancelled. Click Repair VPN again and enter your password to "
          "authorize the restart.");
      return;
    }
    // A notice is one line: the excerpt, then where the whole output is.
    showOutcomeNotification(app, "Repair VPN — failed",
                            oneLineExcerpt(output, 180, kEllipsis) + " — Full output: " + logPath +
                                " — Opening it now" + kEllipsis);
    CommandSpec open;
    open.program = "open";
    open.args = {"-e", logPath};
    (void)app.runner.start(open);
    logf("direct-shell repair failed: %s / %s", logText(r.error).c_str(),
         oneLineExcerpt(output, kLoggedOutput).c_str());
    return;
  }
  // The client is named only when the script asked it for the daemon's status.
  const std::string how = problem.empty() ? "Daemon reinstalled + started via " + client
                                          : std::string("Daemon reinstalled + started");
  showOutcomeNotification(app, "Repair VPN — sent",
                          how +
                              ". Check VPN status in 15\xE2\x80\x93"
                              "30s. Log: " +
                              logPath);
  logf("direct-shell repair OK: %s", oneLineExcerpt(output, kLoggedOutput).c_str());
}

}  // namespace

std::string shellSingleQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string vpnRepairScript(const std::string& clientPath, const std::string& skipReason,
                            const VPNRepairPlaces& places) {
  return "NB_PATH=" + shellSingleQuote(clientPath) + "\nNB_SKIP=" + shellSingleQuote(skipReason) +
         "\nPATH=" + shellSingleQuote(places.searchPath) +
         "\nexport PATH\nDAEMONS=" + shellSingleQuote(places.daemonsDir) + "\n" + kFixedScript + "\n";
}

std::string vpnRepairAppleScript(const std::string& scriptPath) {
  return "with timeout of 120 seconds\n  do shell script (\"/bin/bash \" & quoted form of \"" +
         escapeAppleScript(scriptPath) + "\") with administrator privileges\nend timeout";
}

std::string vpnRepairLogPath(App& app) {
  if (!app.paths.userStateDir.empty() && makeDirs(app.paths.userStateDir, 0700).empty())
    return joinPath(app.paths.userStateDir, "vt-vpn-repair.log");
  return "/tmp/vt-vpn-repair-" + std::to_string(::geteuid()) + ".log";
}

std::string findNetbirdForRepair(App& app) {
  for (const std::string& c : app.vpn.repairCandidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  CommandSpec job;
  job.program = "/bin/bash";
  job.args = {"-lc", "command -v netbird"};
  job.timeout = kLoginShellTimeout;
  job.combineOutput = false;
  const CommandResult r = app.runner.run(job);
  // Only the first line counts: a profile that prints more cannot smuggle in a second word.
  std::string out = trimSpace(r.output);
  if (auto nl = out.find('\n'); nl != std::string::npos) out = trimSpace(out.substr(0, nl));
  return out;
}

std::string repairClientProblem(const std::string& path, const RepairStat& statFn, std::string* resolved) {
  if (path.empty() || path[0] != '/') return "not an absolute path";
  if (hasControlChar(path)) return "the path holds control characters";
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return "cannot be resolved";
  const std::string file = real;
  // A link may lead anywhere: the place it resolves to is what root would run.
  if (hasControlChar(file)) return "the path holds control characters";
  auto statOf = [&statFn](const std::string& p, struct stat& st) {
    return statFn ? statFn(p, st) : ::stat(p.c_str(), &st);
  };
  struct stat st {};
  if (statOf(file, st) != 0) return "cannot be examined";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != 0) return "not owned by root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by others";
  // Whoever may rename entries in a folder on the way can put another program in the client's
  // place between this check and root running it. A sticky folder (like /tmp) lets others add
  // entries but not move root's.
  for (std::string dir = dirName(file);; dir = dirName(dir)) {
    struct stat d {};
    if (statOf(dir, d) != 0) return "folder " + dir + " cannot be examined";
    if (!S_ISDIR(d.st_mode)) return "folder " + dir + " is not a folder";
    if (d.st_uid != 0) return "folder " + dir + " is not owned by root";
    if ((d.st_mode & (S_IWGRP | S_IWOTH)) && !(d.st_mode & S_ISVTX))
      return "folder " + dir + " is writable by others";
    if (dir == "/") break;
  }
  if (resolved) *resolved = file;
  return {};
}

void triggerNetbirdRepair(App& app) {
  if (app.vpn.repairRunning.exchange(true)) {
    logLine("Repair VPN already running — click ignored");
    showOutcomeNotification(app, "Repair VPN", "A VPN repair is already running.");
    return;
  }
  RepairClaim claim{app.vpn.repairRunning};
  logLine("Repair VPN triggered by user");

  localctl::AgentRequest built =
      localctl::NewAgentRequest("POST", "/netbird-repair", std::nullopt, ipc::agentAccess(app));
  if (built.ok()) {
    built.request.timeout = kRepairAgentTimeout;
    built.request.maxBody = kRepairReplyCap;
    const HttpResponse resp = app.http.send(built.request);
    if (!resp.ok()) {
      logf("netbird-repair connection failed (%s) — falling back to direct shell",
           logText(resp.error).c_str());
    } else {
      const std::string logged = oneLineExcerpt(resp.body, kLoggedOutput);
      if (resp.status == 200) {
        showOutcomeNotification(app, "Repair VPN — done", oneLineExcerpt(resp.body, 220, kEllipsis));
        logf("netbird-repair result (200): %s", logged.c_str());
        return;
      }
      if (resp.status == 404) {
        logLine("netbird-repair returned 404 — agent is out of date, falling back to direct shell");
      } else {
        logf("netbird-repair result (%ld): %s — falling back to direct shell", resp.status, logged.c_str());
      }
    }
  }
  directRepair(app);
}

}  // namespace vt
