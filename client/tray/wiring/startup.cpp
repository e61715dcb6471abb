#include "wiring/startup.h"

#include <unistd.h>

#include <atomic>

#include "base/fileutil.h"
#include "base/log.h"
#include "features/about/about.h"
#include "features/selfservice/messenger.h"
#include "features/selfservice/ticket_notifier.h"
#include "platform/native_bridge.h"
#include "services/tray_lock.h"
#include "wiring/ready.h"

namespace vt {
namespace {

void writeStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string chooseInstallDir(const Env& env, const std::string& probeRoot) {
  if (std::string dir = env.get("VT_INSTALL_DIR"); !dir.empty()) return dir;
  if (isRegularFileOrOther(probeRoot + "/opt/vantor/status.json")) return "/opt/vantor";
  return "/opt/qmr";
}

Paths startupPaths(const Env& env, const std::string& probeRoot) {
  Paths p;
  p.installDir = chooseInstallDir(env, probeRoot);
  const std::string& dir = p.installDir;
  p.configPath = joinPath(dir, "config.json");
  p.statusPath = joinPath(dir, "status.json");
  p.menuPath = joinPath(dir, "menu.json");
  p.trayConfigPath = joinPath(dir, "tray_config.json");
  p.backupProgressPath = joinPath(dir, "backup_progress.json");
  p.netbirdStatusPath = joinPath(dir, "netbird_status.json");
  p.cloudDriveStatusPath = joinPath(dir, "clouddrive_status.json");
  p.roamingStatusPath = joinPath(dir, "roaming_status.json");
  p.pwExpiryPath = joinPath(dir, "pw_expiry.json");

  p.home = env.get("HOME");
  if (!p.home.empty()) {
    p.userStateDir = joinPath(p.home, ".vt-agent");
    // Private to the user: it holds the log and state files. Later writes report their own failures.
    (void)makeDirs(p.userStateDir, 0700);
    p.rebootDeferralPendingPath = joinPath(p.userStateDir, "reboot_deferral_pending.json");
    p.trayLogPath = joinPath(p.userStateDir, "tray.log");
    p.lockPath = joinPath(p.userStateDir, "tray.lock");
  } else {
    p.rebootDeferralPendingPath = joinPath(dir, "reboot_deferral_pending.json");
    p.trayLogPath = joinPath(dir, "logs", "tray.log");
    p.lockPath = joinPath(dir, "tray.lock");
  }
  return p;
}

bool isVersionFlag(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& a = args.front();
  return a == "--version" || a == "-version" || a == "-v";
}

std::string trayLockPath(const Env& env, const std::string& installDir) {
  std::string home = env.get("HOME");
  if (home.empty()) return joinPath(installDir, "tray.lock");
  std::string dir = joinPath(home, ".vt-agent");
  // An existing directory keeps its mode; a failure shows up when the lock file is opened.
  (void)makeDirs(dir, 0755);
  return joinPath(dir, "tray.lock");
}

void onExit(App& app) { app.beginExit("Tray exiting"); }

void holdTrayApplicationLifetime() {
  vt_tray_disable_automatic_termination();
  logLine("macOS AppKit automatic termination disabled");
}

int trayMain(const std::vector<std::string>& args, TrayMainParts& parts) {
  parts.paths = startupPaths(parts.env, parts.probeRoot);
  auto out = parts.out ? parts.out : writeStdout;

  if (isVersionFlag(args)) {
    out(std::string(trayVersion) + "\n");
    return 0;
  }

  TrayLockResult taken = acquireTrayLock(trayLockPath(parts.env, parts.paths.installDir));
  if (!taken.lock) {
    if (taken.heldByOther()) {
      out(std::string(anotherInstanceText) + "\n");
      return 0;
    }
    // Not another tray: a file-system problem that the user has to see, and a failed start.
    logf("cannot take the tray lock: %s", taken.message().c_str());
    return 1;
  }
  // Declared first among the locals, so that every return releases the lock last.
  std::unique_ptr<TrayLock> lock = std::move(taken.lock);

  const int64_t startedUnix = parts.clock->nowUnix();
  terminateOtherTrayInstances(*parts.runner, parts.takeoverGrace);

  TrayLogOpenResult opened = newTrayLogWriter(parts.paths.trayLogPath, trayLogMaxMB);
  std::shared_ptr<TrayLogWriter> log = opened.writer;
  if (log) setLogSink(log);
  logf("Vantor Tray v%s starting (pid=%d, log=%s)", trayVersion, static_cast<int>(::getpid()),
       parts.paths.trayLogPath.c_str());

  parts.tray =
      std::make_unique<systray::Tray>(parts.makeBackend ? parts.makeBackend() : systray::makeMemoryBackend());
  AppDeps deps;
  deps.clock = parts.clock;
  deps.runner = parts.runner;
  deps.http = parts.http;
  deps.tray = parts.tray.get();
  deps.env = parts.env;
  deps.paths = parts.paths;
  deps.intervals = parts.intervals;
  deps.endpoints = parts.endpoints;
  deps.startThread = parts.startThread;
  parts.app = std::make_unique<App>(std::move(deps));
  App& app = *parts.app;
  app.trayStartedUnix = startedUnix;
  app.watchdogOK.store(1);
  // The two server pollers live as long as the process, whatever the menu does. This thread runs
  // the tray loop next and must not wait: a start the system refuses is kept for the ready
  // sequence to try again.
  startMessengerNotifyLoop(app);
  startEndpointTicketNotifyLoop(app);

  if (parts.holdLifetime) {
    parts.holdLifetime();
  } else {
    holdTrayApplicationLifetime();
  }

  auto ready = parts.ready ? parts.ready : [](App& a) { onReady(a); };
  auto exit = parts.exit ? parts.exit : [](App& a) { onExit(a); };
  std::atomic<bool> exitCalled{false};
  app.tray.run([&app, ready] { ready(app); },
               [&app, &exitCalled, exit] {
                 exitCalled = true;
                 exit(app);
               });

  // The process ends right after this (main does not wait for App to go away): the About
  // page's temporary folder goes now, on both ways out of the loop.
  removeAboutFolder(app);
  if (exitCalled) {
    parts.terminated = true;
    parts.lock = std::move(lock);
    return 0;
  }
  if (log) {
    // Lines of tasks still winding down go to standard error rather than to a closed file.
    setLogSink(nullptr);
    log->close();
  }
  lock->release();
  return 0;
}

}  // namespace vt
