/*
 * Probes the agent on a fixed period and restarts it after repeated failures. Each tick probes
 * with a 2 s timeout, stores the result in app.watchdogOK, counts consecutive failures, calls
 * restart when the count reaches three and then resets it. Every tick ends with a health report
 * that includes the watchdog flag, with status.json as the fallback.
 */
#include "features/health/tray_watchdog.h"

#include "base/log.h"
#include "base/ticker.h"
#include "features/health/tray_health.h"
#include "ipc/agent_status.h"
#include "services/app.h"

namespace vt {
namespace {

constexpr int kFailuresBeforeRestart = 3;
constexpr auto kProbeTimeout = 2s;

}  // namespace

TrayWatchdogDeps defaultTrayWatchdogDeps(App& app, std::function<void()> restartAgent) {
  TrayWatchdogDeps deps;
  // The probe asks the agent at app.endpoints.agentBase through app.http; only the Reachable flag
  // is used.
  deps.probe = [&app](Duration timeout) {
    ipc::ProbeTarget target;
    target.base = app.endpoints.agentBase;
    target.http = &app.http;
    return ipc::ProbeAgent(std::chrono::duration_cast<std::chrono::milliseconds>(timeout), target).Reachable;
  };
  deps.restart = std::move(restartAgent);
  return deps;
}

void trayWatchdogLoop(App& app, std::function<void()> restartAgent) {
  trayWatchdogLoopWith(app, defaultTrayWatchdogDeps(app, std::move(restartAgent)));
}

void trayWatchdogLoopWith(App& app, const TrayWatchdogDeps& deps) {
  // Any value other than exactly "1", unset included, disables the watchdog.
  if (app.env.get("VT_TRAY_WATCHDOG") != "1") {
    logLine("tray watchdog disabled (set VT_TRAY_WATCHDOG=1 to enable)");
    return;
  }
  logLine("tray watchdog enabled");
  Duration period = app.intervals.watchdog;
  // A zero or negative configured period falls back to 30 s.
  if (period <= Duration::zero()) period = 30s;
  const std::string url = app.endpoints.agentBase + "/tray-health";

  int failures = 0;
  // Ticks that fell due while one ran (a slow restart) are dropped.
  runTicker(app.clock, app.stop, period, period, MissedTicks::Dropped, [&] {
    if (deps.probe(kProbeTimeout)) {
      app.watchdogOK.store(1);
      failures = 0;
    } else {
      ++failures;
      app.watchdogOK.store(0);
      logf("tray watchdog: agent probe failed (%d/%d)", failures, kFailuresBeforeRestart);
      // Three failed probes give 3/3: restart runs and the count starts again at 0, so a further
      // restart needs three more failures.
      if (failures >= kFailuresBeforeRestart) {
        logLine("tray watchdog: agent unresponsive — restarting agent");
        deps.restart();
        failures = 0;
      }
    }
    // Runs on every tick, success or failure, so the health report always carries the latest
    // watchdog_ok.
    mergeTrayHealthIntoStatusAt(app, url, app.paths.statusPath, true);
  });
}

}  // namespace vt
