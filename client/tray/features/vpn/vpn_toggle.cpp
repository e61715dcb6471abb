/*
 * Carries out the tray's one-click VPN actions, each starting from a fresh read of
 * netbird_status.json. Every successful read also stores in app.vpn.lastManualPause whether
 * NetBird is manually paused. triggerNetbirdBypass falls back on that value when a later read
 * fails. The bypass posts {"action": "pause" or "resume"} to the agent's /netbird-bypass and shows
 * the outcome as a notification. On HTTP 200 it also clears the menu signatures and refreshes
 * status and visibility, so the menu is redrawn.
 */
#include "features/vpn/vpn_toggle.h"

#include "base/log.h"
#include "base/textfmt.h"
#include "features/vpn/vpn_repair.h"
#include "localctl/agent_client.h"
#include "services/agent_access.h"
#include "services/app.h"
#include "services/desktop.h"
#include "services/notifications.h"
#include "services/status.h"
#include "services/visibility.h"

namespace vt {

namespace {

// The bypass request may take up to 45 seconds.
constexpr std::chrono::seconds kBypassTimeout{45};
// The agent's replies are short texts; anything longer is cut here.
constexpr size_t kBypassReplyCap = 64 * 1024;
// What the notice and the log line show of the agent's reply.
constexpr size_t kShownReply = 220;
// The log line keeps more of the agent's reply than the notification shows.
constexpr size_t kLoggedReply = 1024;

// Reads netbird_status.json and remembers the pause state of a good read.
std::optional<TrayNetbirdStatus> readAndRemember(App& app) {
  std::optional<TrayNetbirdStatus> st = readNetbirdStatusFile(app);
  if (st) {
    std::lock_guard lock(app.stateMu);
    // A failed read leaves the previously remembered value as it was.
    app.vpn.lastManualPause = netbirdManuallyPaused(st);
  }
  return st;
}

}  // namespace

bool netbirdManuallyPaused(const std::optional<TrayNetbirdStatus>& status) {
  // A missing status is never paused.
  return status && status->suspended && hasPrefix(status->suspendedReason, "manual_bypass");
}

void triggerNetbirdToggle(App& app) {
  const std::optional<TrayNetbirdStatus> st = readAndRemember(app);
  if (!st || !st->installed) {
    showOutcomeNotification(app, "VPN", "VPN is not installed on this machine.");
    return;
  }
  // A connected or manually paused VPN goes to the bypass, which then picks pause or resume. An
  // installed VPN that is neither goes to repair.
  if (st->connected || netbirdManuallyPaused(st)) {
    triggerNetbirdBypass(app);
    return;
  }
  triggerNetbirdRepair(app);
}

void triggerNetbirdBypassFromMenu(App& app) {
  const std::string title = app.menu.menuVPNPause.title();
  BypassIntent intent = BypassIntent::Auto;
  // Titles are compared exactly; any other title leaves the intent at Auto.
  if (title == "Resume VPN") intent = BypassIntent::Resume;
  if (title == "Pause VPN (15 min)") intent = BypassIntent::Pause;
  triggerNetbirdBypass(app, intent);
}

void triggerNetbirdBypass(App& app, BypassIntent intent) {
  bool resume = false;
  const std::optional<TrayNetbirdStatus> st = readAndRemember(app);
  // A readable status file decides, whatever the entry offered.
  if (st) {
    resume = netbirdManuallyPaused(st);
  } else if (intent != BypassIntent::Auto) {
    // The file is missing or half-written: act on what the entry offered when it was clicked.
    resume = intent == BypassIntent::Resume;
  } else {
    std::lock_guard lock(app.stateMu);
    // Last resort: the remembered pause state, and pause when nothing was remembered.
    resume = app.vpn.lastManualPause.value_or(false);
  }
  const std::string action = resume ? "resume" : "pause";
  const std::string title = resume ? "Resume VPN" : "Pause VPN (Bypass)";
  logf("NetBird bypass action triggered by user: %s", action.c_str());

  json::Json body = json::Json::object();
  body["action"] = action;
  localctl::AgentRequest built =
      localctl::NewAgentRequest("POST", "/netbird-bypass", body.dump(), ipc::agentAccess(app));
  // When the request cannot be built, its error text becomes the notification body.
  if (!built.ok()) {
    showOutcomeNotification(app, title + " — failed", built.error);
    return;
  }
  built.request.timeout = kBypassTimeout;
  built.request.maxBody = kBypassReplyCap;
  const HttpResponse resp = app.http.send(built.request);
  if (!resp.ok()) {
    // Every transport failure shows the same fixed notice; the detailed error goes only to the
    // log.
    showOutcomeNotification(app, title + " — failed", "Agent is not responding on localhost:48620.");
    logf("netbird-bypass request failed: %s", logText(resp.error).c_str());
    return;
  }
  const std::string shown = oneLineExcerpt(resp.body, kShownReply);
  const std::string logged = oneLineExcerpt(resp.body, kLoggedReply);
  if (resp.status == 200) {
    showOutcomeNotification(app, title + " — done", shown);
    logf("netbird-bypass result (200): %s", logged.c_str());
    {
      std::lock_guard lock(app.stateMu);
      // Clearing both menu hashes under stateMu keeps the next rebuild from skipping the menu as
      // unchanged.
      if (app.vpn.clearMenuV2SignatureLocked) app.vpn.clearMenuV2SignatureLocked();
      app.vpn.vpnNetworksMenuHash.clear();
    }
    refreshStatus(app);
    applyVisibilityPolicy(app);
    return;
  }
  // Any status other than 200 shows the reply excerpt as the failure text.
  showOutcomeNotification(app, title + " — failed", shown);
  logf("netbird-bypass result (%ld): %s", resp.status, logged.c_str());
}

void copyVPNIP(App& app) {
  const std::optional<TrayNetbirdStatus> st = readAndRemember(app);
  // This also covers an unreadable or missing status file.
  if (!st || st->netbirdIP.empty()) {
    showOutcomeNotification(app, "Copy VPN IP", "No Netbird IP assigned yet — connect the VPN first.");
    return;
  }
  const std::string err = copyToClipboard(app, st->netbirdIP);
  if (!err.empty()) {
    showOutcomeNotification(app, "Copy VPN IP — failed", err);
    return;
  }
  showOutcomeNotification(app, "Copy VPN IP", st->netbirdIP + " copied to clipboard.");
}

}  // namespace vt
