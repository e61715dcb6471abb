/*
 * Handlers for the tray's maintenance actions: a sync request through a flag file, a forced status
 * refresh with an agent probe, opening logs, building a support bundle, restarting the agent and
 * launching the manager and cleaner. They work from app's paths, endpoints, clock and runner. Most
 * failures end in an outcome notification, and several of these are posted through app.go so the
 * calling thread does not wait for them.
 */
#include "features/maintenance/maintenance.h"

#include "services/app.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/agent_access.h"
#include "ipc/agent_status.h"
#include "localctl/bundle.h"
#include "localctl/cleaner_path.h"
#include "localctl/manager_path.h"
#include "localctl/restart.h"
#include "services/config.h"
#include "services/desktop.h"
#include "services/notifications.h"
#include "services/status.h"

namespace vt {

namespace {

// The probe gets up to 2 s before the status reload goes ahead.
constexpr std::chrono::milliseconds kForceRefreshProbeTimeout{2000};

}  // namespace

// The flag holds the current local time in RFC 3339 form; a write error is discarded.
void triggerSync(App& app) {
  logLine("Sync triggered by user");
  logLine("No matching scheduled task found — writing sync-flag.txt");
  // The agent picks the flag up on its own; a folder that cannot take it leaves nothing to tell.
  // Written as a new file renamed into place: a link planted under the name is replaced, never
  // written through, and the agent never sees half a time stamp.
  (void)writeFileAtomic(joinPath(app.paths.installDir, "sync-flag.txt"), rfc3339Local(app.clock.nowUnix()),
                        0644);
}

void forceRefresh(App& app) {
  logLine("Force Refresh requested by user");
  ipc::ProbeTarget target;
  target.base = app.endpoints.agentBase;
  target.http = &app.http;
  ipc::ProbeExchange probe = ipc::exchangeAgentStatus(kForceRefreshProbeTimeout, target);
  // A transport error is only logged; the reload and the notice still follow, with the probe's
  // flags as they came back.
  if (!probe.transportError.empty()) {
    logf("Force Refresh: agent /status probe failed: %s", probe.transportError.c_str());
  }
  // Runs whether or not the agent answered, so status.json is reread from disk in either case.
  refreshStatus(app);

  std::string msg;
  if (probe.result.Reachable) {
    const std::string conn =
        probe.result.Connected ? "connected (" + probe.result.Transport + ")" : std::string("disconnected");
    msg = "Agent v" + probe.result.AgentVersion + " alive — " + conn + ". status.json reloaded.";
  } else {
    msg = "Agent local probe FAILED. status.json reloaded from disk only.";
  }
  // msg is copied into the task, so forceRefresh returns without waiting for the notification.
  app.go([&app, msg] { showOutcomeNotification(app, "Vantor Agent — Force Refresh", msg); });
}

// Opens the first candidate that exists, in this order: agent-go.log, then today's sync log, then
// the logs folder, which is opened without an existence check.
void openLogs(App& app) {
  const std::string logs = joinPath(app.paths.installDir, "logs");
  const std::string agentLog = joinPath(logs, "agent-go.log");
  if (pathExists(agentLog)) {
    openFile(app, agentLog);
    return;
  }
  // The daily file name uses the local date as year, month and day digits, such as
  // sync-YYYYMMDD.log.
  const std::string daily = joinPath(logs, "sync-" + localTimeText(app.clock.nowUnix(), "%Y%m%d") + ".log");
  if (pathExists(daily)) {
    openFile(app, daily);
    return;
  }
  openFile(app, logs);
}

void buildSupportBundle(App& app) {
  logLine("Support bundle requested by user");
  // Host name and server address come from the agent's config; the "tray-" prefix marks the
  // version as the tray's.
  const AgentConfig cfg = getConfig(app);
  localctl::SupportBundleOptions opts;
  opts.InstallDir = app.paths.installDir;
  opts.Hostname = cfg.hostname;
  opts.ServerURL = cfg.serverURL;
  opts.AppVersion = std::string("tray-") + trayVersion;
  opts.TrayLogPath = app.paths.trayLogPath;
  localctl::BundleResult bundle = localctl::CreateSupportBundle(opts, ipc::agentHost(app));
  // A failure shows one line of the error; on success the folder holding the bundle is revealed.
  if (!bundle.ok()) {
    showOutcomeNotification(app, "Support Bundle — failed", oneLineExcerpt(bundle.error));
    return;
  }
  showOutcomeNotification(app, "Support Bundle ready", "Saved to " + bundle.path + " — opening its folder.");
  revealInFileManager(app, bundle.path);
}

void restartAgent(App& app) {
  logLine("Agent restart requested by user");
  localctl::RestartOptions opts;
  opts.InstallDir = app.paths.installDir;
  opts.runner = &app.runner;
  // The restart runs through app.runner; on success only the result message is logged and nothing
  // is shown.
  localctl::RestartOutcome outcome = localctl::RestartAgent(opts);
  if (!outcome.ok()) {
    // The error may carry what the restart's programs printed.
    const std::string err = oneLineExcerpt(outcome.error);
    logf("Agent restart failed: %s", err.c_str());
    // The notice goes on a task of its own; err is copied into it.
    app.go([&app, err] { showOutcomeNotification(app, "Vantor Agent", "Agent restart failed: " + err); });
    return;
  }
  logf("Agent restart: %s", outcome.result.Message.c_str());
}

void openAgentManager(App& app, const std::string& section) {
  // The launcher is given the platform "darwin", the section to open and the agent host.
  std::string err =
      localctl::LaunchManager(app.paths.installDir, "darwin", section, &app.runner, ipc::agentHost(app));
  // Every launch error is shown as "not installed", whatever err says; the real text goes only to
  // the log.
  if (!err.empty()) {
    app.go([&app] {
      showOutcomeNotification(
          app, "Vantor Agent",
          "Vantor Agent Manager is not installed. Expected under Program Files or /Applications.");
    });
    logf("Open Management: %s", err.c_str());
    return;
  }
  logf("Open Management: launched (section=%s)", quoteQ(section).c_str());
}

void openCleaningAgent(App& app) {
  std::string err = localctl::LaunchCleaner(app.paths.installDir, "darwin", &app.runner, ipc::agentHost(app));
  // As with the manager, any error is shown as "not installed" and the real text is only logged.
  if (!err.empty()) {
    app.go([&app] {
      showOutcomeNotification(app, "VT Cleaning Agent", "The cleaning window is not installed yet.");
    });
    logf("Open VT Cleaning Agent: %s", err.c_str());
    return;
  }
  logLine("VT Cleaning Agent launched");
}

}  // namespace vt
