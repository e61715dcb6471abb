/*
 * Turns the agent's status.json and NetBird's status file into what the tray shows. refreshStatus
 * takes stateMu and runs refreshStatusLocked. That function reads and decodes the file, overlays
 * the cached reboot-policy fields, and picks one face (status line, icon, tooltip) in a fixed
 * order: missing file, unreadable file, stale status, server unreachable, then the state itself.
 * The not-responding and unreachable episodes each notify once, through flags in App that are
 * cleared when the episode ends. State changes into and out of error notify on a task of their
 * own. refreshStatus ends with a health report.
 */
#include "services/status.h"

#include <algorithm>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/app.h"
#include "services/backup_progress.h"
#include "services/contextual.h"
#include "services/notifications.h"
#include "services/status_icons.h"

namespace vt {

// agent_version wins over version; when both are empty the result is empty, which the refresh
// shows as "?".
std::string AgentStatus::EffectiveVersion() const { return agentVersion.empty() ? version : agentVersion; }

std::string AgentStatus::EffectiveState() const {
  // With agent_version set, only connected decides; otherwise status, then state, then "unknown".
  if (!agentVersion.empty()) return connected ? "running" : "offline";
  if (!status.empty()) return status;
  if (!state.empty()) return state;
  return "unknown";
}

void AgentStatus::setRebootFieldsFrom(const AgentStatus& p) {
  rebootRequired = p.rebootRequired;
  policyID = p.policyID;
  remainingDefers = p.remainingDefers;
  hardDeadline = p.hardDeadline;
  impact = p.impact;
  rebootMessage = p.rebootMessage;
  requirementID = p.requirementID;
  canDefer = p.canDefer;
  notificationDue = p.notificationDue;
  deferralOptionsMinutes = p.deferralOptionsMinutes;
}

// A missing file and a decode error both give nullopt, so the caller cannot tell them apart.
std::optional<TrayNetbirdStatus> readNetbirdStatusFile(App& app) {
  return app.tickFiles.netbird.get(app.paths.netbirdStatusPath, kAgentFileMaxBytes, app.clock.mono(),
                                   [](std::optional<std::string> text) -> std::optional<TrayNetbirdStatus> {
                                     if (!text) return std::nullopt;
                                     TrayNetbirdStatus s;
                                     if (!json::decodeOwned(std::move(*text), s).empty()) return std::nullopt;
                                     return s;
                                   });
}

std::string vpnStatusTitle(const std::optional<TrayNetbirdStatus>& nb) {
  if (!nb) return "VPN: —";
  if (!nb->installed) return "VPN: not installed";
  if (nb->suspended) return "VPN: paused (" + nb->suspendedReason + ")";
  if (nb->connected)
    return nb->netbirdIP.empty() ? "VPN: connected" : "VPN: connected (" + nb->netbirdIP + ")";
  // reason is preferred to error when both are set.
  std::string reason = nb->reason.empty() ? nb->error : nb->reason;
  if (reason.empty()) return "VPN: disconnected";
  // A 75-byte reason is cut to 57 bytes plus "...", 60 in all.
  if (reason.size() > 60) reason = byteCut(reason, 57) + "...";
  return "VPN: disconnected — " + reason;
}

CheckinAge checkinAgeFrom(const AgentStatus& status, TimePoint now) {
  const std::string raw = trimSpace(status.lastCheckin);
  if (raw.empty()) return {};
  // The RFC 3339 parser takes the optional fraction, which covers both zoned layouts.
  auto nanos = parseRFC3339(raw);
  // A layout parseRFC3339 refuses is tried as a plain UTC date-time; if both fail, found stays
  // false.
  if (!nanos) nanos = parseDateTimeUTC(raw);
  if (!nanos) return {};
  const auto at = TimePoint{std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(*nanos))};
  // A check-in stamped in the future gives a negative age, which never exceeds the unreachable
  // threshold.
  return {std::chrono::duration_cast<Duration>(now - at), true};
}

std::string humanizeDuration(Duration d) {
  using namespace std::chrono;
  // Integer division truncates towards zero, as the texts require.
  if (d < 60s) return strf("%llds", static_cast<long long>(duration_cast<seconds>(d).count()));
  if (d < 1h) return strf("%lldm", static_cast<long long>(duration_cast<minutes>(d).count()));
  if (d < 24h) return strf("%lldh", static_cast<long long>(duration_cast<hours>(d).count()));
  // Days are whole: 47h59m gives "1d". A negative duration falls in the first case, e.g. "-5s".
  return strf("%lldd", static_cast<long long>(duration_cast<hours>(d).count() / 24));
}

std::string targetAgentVersion(App& app, const AgentStatus* status) {
  if (status) {
    std::string t = trimSpace(status->targetVersion);
    if (!t.empty()) return t;
  }
  // The environment's VT_TARGET_AGENT_VERSION is used only when status is null or has no
  // target_version.
  return trimSpace(app.env.get("VT_TARGET_AGENT_VERSION"));
}

bool upgradePending(App& app, const AgentStatus* status) {
  const std::string target = targetAgentVersion(app, status);
  if (target.empty() || !status) return false;
  const std::string current = status->EffectiveVersion();
  if (current.empty()) return false;
  // Any difference counts, a lower target too: target "1.8" against running "1.9" still shows the
  // marker.
  return target != current;
}

namespace {

struct StatusFace {
  std::string line;
  StatusIcon icon = StatusIcon::Grey;
  std::string tooltip;
};

void applyFace(App& app, const StatusFace& face) {
  app.menu.menuStatus.setTitle(face.line);
  app.tray.setIcon(statusIconPNG(face.icon));
  app.tray.setTooltip(face.tooltip);
}

// Notifications go to a task of their own so the refresh never waits for osascript, and no
// notification is shown from under stateMu.
void notifyLater(App& app, std::string text) {
  // app is captured by reference and must outlive the task; the text is moved in.
  app.go([&app, text = std::move(text)] { showNotification(app, "Vantor Agent", text); });
}

// An episode's notification: it counts as told only once it has passed the throttle and its
// task has started, so one the throttle drops (another notification less than 30 s before) is
// tried again at a later refresh. osascript runs on a task of its own, never under stateMu.
bool notifyEpisode(App& app, const std::string& text) {
  std::optional<NoticeSlot> slot = claimNoticeSlot(app, "Vantor Agent", text);
  // False when the throttle refuses the slot or the task is not posted, so the caller's flag stays
  // clear and the next refresh tries again.
  return slot && postNoticeOnTask(app, std::move(*slot));
}

bool isStale(const AgentStatus& s, TimePoint now) {
  // A missing or unparsable updated time never counts as stale.
  if (s.updated.empty()) return false;
  auto nanos = parseRFC3339(s.updated);
  if (!nanos) return false;
  const auto at = TimePoint{std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(*nanos))};
  // Updated 121 s ago is stale; exactly 120 s is not.
  return now - at > staleStatusAfter;
}

StatusFace faceForState(App& app, const AgentStatus& s, const std::string& state,
                        const std::string& version) {
  // Only the running, idle and syncing faces show the upgrade arrow.
  const std::string marker = upgradePending(app, &s) ? "\u2191 " : "";
  const char* v = version.c_str();
  if (state == "running" || state == "idle")
    return {strf("%sAgent v%s — running", marker.c_str(), v), StatusIcon::Green,
            strf("Vantor Agent v%s — running", v)};
  if (state == "syncing")
    return {strf("%sAgent v%s — syncing", marker.c_str(), v), StatusIcon::Amber,
            strf("Vantor Agent v%s — syncing", v)};
  if (state == "starting")
    return {strf("Agent v%s — starting", v), StatusIcon::Amber, strf("Vantor Agent v%s — starting", v)};
  if (state == "updating") {
    if (s.updateProgress) {
      // An out-of-range progress is clamped: 140 shows as 100%, -3 as 0%.
      const long long pct = std::clamp<int64_t>(*s.updateProgress, 0, 100);
      return {strf("Agent v%s — updating %lld%%", v, pct), StatusIcon::Blue,
              strf("Vantor Agent v%s — updating %lld%%", v, pct)};
    }
    return {strf("Agent v%s — updating", v), StatusIcon::Blue, strf("Vantor Agent v%s — updating", v)};
  }
  if (state == "error") {
    // The agent's text, on the menu's one line.
    const std::string msg = s.message.empty() ? "error" : oneLineExcerpt(s.message);
    return {strf("Agent v%s — %s", v, msg.c_str()), StatusIcon::Red, strf("Vantor Agent v%s — error", v)};
  }
  // Any other state, such as "offline", is shown as it stands with a grey icon.
  return {strf("Agent v%s — %s", v, state.c_str()), StatusIcon::Grey, strf("Vantor Agent v%s", v)};
}

void updateItemsLocked(App& app) {
  updateInfoPanelLocked(app);
  updateContextualItemsLocked(app);
}

}  // namespace

void refreshStatusLocked(App& app) {
  StatusFileRead read = app.tickFiles.status.get(app.paths.statusPath, kAgentFileMaxBytes, app.clock.mono(),
                                                 [](std::optional<std::string> text) {
                                                   StatusFileRead r;
                                                   if (!text) return r;
                                                   r.found = true;
                                                   r.error = json::decodeOwned(std::move(*text), r.status);
                                                   return r;
                                                 });
  // With no file, the record is reset, so later readers of lastStatus see an empty status.
  if (!read.found) {
    app.lastStatus = AgentStatus{};
    applyFace(app, {"Agent: not installed", StatusIcon::Grey, "Vantor Agent — not found"});
    updateItemsLocked(app);
    return;
  }

  // When the file is unreadable, the previous record, tooltip and items stay; only the line and
  // icon change.
  if (!read.error.empty()) {
    app.menu.menuStatus.setTitle("Agent: status unreadable");
    app.tray.setIcon(statusIconPNG(StatusIcon::Red));
    return;
  }
  // The file's reboot fields are replaced by the cached policy's before the record is stored.
  read.status.setRebootFieldsFrom(app.rebootPolicyStatus);
  app.lastStatus = std::move(read.status);
  const AgentStatus& s = app.lastStatus;

  const TimePoint now = app.clock.now();
  const std::string state = s.EffectiveState();
  std::string version = s.EffectiveVersion();
  if (version.empty()) version = "?";

  // Stale outranks unreachable, and neither episode updates lastAgentState or the backup progress.
  if (isStale(s, now)) {
    applyFace(app, {strf("Agent v%s — NOT RESPONDING", version.c_str()), StatusIcon::Red,
                    "Vantor Agent — NOT RESPONDING"});
    // The flag is set only once the notice is posted, so a throttled one is retried at a later
    // refresh.
    if (!app.notRespondingNotified)
      app.notRespondingNotified =
          notifyEpisode(app, "Agent is not responding. Use Admin Unlock → Restart Agent from the tray menu.");
    updateItemsLocked(app);
    return;
  }
  // Ending the episode clears the flag, so the next one notifies again.
  app.notRespondingNotified = false;

  const CheckinAge checkin = checkinAgeFrom(s, now);
  // A check-in 11 minutes old (over 600 s) shows "server unreachable (11m)".
  if (checkin.found && checkin.age > serverUnreachableAfter) {
    const std::string age = humanizeDuration(checkin.age);
    applyFace(app,
              {strf("Agent v%s — reporting locally, server unreachable (%s)", version.c_str(), age.c_str()),
               StatusIcon::Amber,
               strf("Vantor Agent v%s — server unreachable for %s. Network or sync-server may be down.",
                    version.c_str(), age.c_str())});
    if (!app.serverUnreachableNotified)
      app.serverUnreachableNotified =
          notifyEpisode(app, strf("Agent is running locally but hasn't reached the server in %s. Click "
                                  "'Restart agent now' in the tray menu.",
                                  age.c_str()));
    updateItemsLocked(app);
    return;
  }
  app.serverUnreachableNotified = false;

  // Notifies only on a change after a first known state: into error, or from error to running or
  // idle. Error to syncing stays silent.
  if (!app.lastAgentState.empty() && app.lastAgentState != state) {
    if (state == "error")
      notifyLater(app, "Agent entered error state: " + oneLineExcerpt(s.message));
    else if (app.lastAgentState == "error" && (state == "running" || state == "idle"))
      notifyLater(app, "Agent recovered and is running normally.");
  }
  // Recorded only on the normal path, so transitions are compared across normal refreshes.
  app.lastAgentState = state;

  applyFace(app, faceForState(app, s, state, version));
  refreshBackupProgress(app);
  updateItemsLocked(app);
}

void refreshStatus(App& app) {
  std::lock_guard lock(app.stateMu);
  // Only the exact value "1" includes the watchdog.
  const bool watchdogIncluded = app.env.get("VT_TRAY_WATCHDOG") == "1";
  // The health report must run on every way out, even if a step above throws.
  struct Report {
    App& app;
    bool watchdog;
    // report is declared after the lock, so it is destroyed first and reportHealth runs with
    // stateMu still held. Exceptions are caught because a destructor that throws during unwinding
    // ends the program.
    ~Report() {
      try {
        if (app.statusHooks.reportHealth) app.statusHooks.reportHealth(app, watchdog);
      } catch (const std::exception& e) {
        logf("tray health report failed: %s", e.what());
      } catch (...) {
        logLine("tray health report failed");
      }
    }
  } report{app, watchdogIncluded};
  refreshStatusLocked(app);
}

}  // namespace vt
