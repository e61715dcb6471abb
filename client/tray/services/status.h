// The agent's status record (status.json), the NetBird record (netbird_status.json) and the
// status model that turns them into the status item's icon, tooltip and status line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace vt {

struct App;

struct AgentStatus {
  std::string agentVersion;               // agent_version
  bool connected = false;                 // connected
  std::string transport;                  // transport
  std::string lastCheckin;                // last_checkin
  int64_t uptimeSeconds = 0;              // uptime_seconds
  std::string lanIP;                      // lan_ip
  std::string primaryUser;                // primary_user
  std::string os;                         // os
  std::string status;                     // status
  std::string state;                      // state
  std::string version;                    // version
  int64_t pid = 0;                        // pid
  std::string updated;                    // updated
  std::string message;                    // message
  std::string targetVersion;              // target_version
  std::optional<int64_t> updateProgress;  // update_progress
  // Reboot-policy fields: always the cached server policy's values, never the file's.
  bool rebootRequired = false;                  // reboot_required
  int64_t policyID = 0;                         // policy_id
  int64_t remainingDefers = 0;                  // remaining_defers
  std::string hardDeadline;                     // hard_deadline
  std::string impact;                           // impact
  std::string rebootMessage;                    // reboot_message
  std::string requirementID;                    // requirement_id
  bool canDefer = false;                        // can_defer
  bool notificationDue = false;                 // notification_due
  std::vector<int64_t> deferralOptionsMinutes;  // deferral_options_minutes

  std::string EffectiveVersion() const;
  std::string EffectiveState() const;
  // Copies the ten reboot-policy fields from p.
  void setRebootFieldsFrom(const AgentStatus& p);
};

inline void decodeFields(json::Fields& f, AgentStatus& s) {
  f("agent_version", s.agentVersion)("connected", s.connected)("transport", s.transport)(
      "last_checkin", s.lastCheckin)("uptime_seconds", s.uptimeSeconds)("lan_ip", s.lanIP)(
      "primary_user", s.primaryUser)("os", s.os)("status", s.status)("state", s.state)("version", s.version)(
      "pid", s.pid)("updated", s.updated)("message", s.message)("target_version", s.targetVersion)(
      "update_progress", s.updateProgress)("reboot_required", s.rebootRequired)("policy_id", s.policyID)(
      "remaining_defers", s.remainingDefers)("hard_deadline", s.hardDeadline)("impact", s.impact)(
      "reboot_message", s.rebootMessage)("requirement_id", s.requirementID)("can_defer", s.canDefer)(
      "notification_due", s.notificationDue)("deferral_options_minutes", s.deferralOptionsMinutes);
}

struct TrayNetbirdStatus {
  bool installed = false;       // installed
  bool connected = false;       // connected
  std::string netbirdIP;        // netbird_ip
  std::string peerID;           // peer_id
  std::string relayAddress;     // relay_address
  int64_t latencyMs = 0;        // latency_ms
  std::string updatedAt;        // updated_at
  std::string error;            // error
  std::string reason;           // reason
  bool suspended = false;       // suspended
  std::string suspendedReason;  // suspended_reason
};

inline void decodeFields(json::Fields& f, TrayNetbirdStatus& s) {
  f("installed", s.installed)("connected", s.connected)("netbird_ip", s.netbirdIP)("peer_id", s.peerID)(
      "relay_address", s.relayAddress)("latency_ms", s.latencyMs)("updated_at", s.updatedAt)(
      "error", s.error)("reason", s.reason)("suspended", s.suspended)("suspended_reason", s.suspendedReason);
}

// Reads netbird_status.json afresh; nothing on a read or decode error (no log, no lock).
std::optional<TrayNetbirdStatus> readNetbirdStatusFile(App& app);

// The one-line VPN status the menus, the popover and the about page show, for the NetBird file's
// content (none: missing or invalid): "VPN: connected (100.64.0.2)", "VPN: disconnected — why" ...
std::string vpnStatusTitle(const std::optional<TrayNetbirdStatus>& nb);

// What the health feature adds to every status refresh: its report to the agent, made while
// stateMu is still held (App::statusHooks). Set before the ready sequence runs.
struct StatusHooks {
  std::function<void(App&, bool watchdogIncluded)> reportHealth;
};

// Reads status.json, derives the state and updates icon, tooltip, status line and items, then
// reports the tray's health. Takes stateMu itself (held throughout); callers must not hold it.
void refreshStatus(App& app);
// The same without the health report; the caller holds stateMu.
void refreshStatusLocked(App& app);

// Fixed thresholds of the status display.
inline constexpr Duration staleStatusAfter = std::chrono::seconds(120);
inline constexpr Duration serverUnreachableAfter = std::chrono::seconds(600);

// Age of the last check-in (now - last_checkin), and whether it parsed.
struct CheckinAge {
  Duration age{0};
  bool found = false;
};
CheckinAge checkinAgeFrom(const AgentStatus& status, TimePoint now);
std::string humanizeDuration(Duration d);
std::string targetAgentVersion(App& app, const AgentStatus* status);
bool upgradePending(App& app, const AgentStatus* status);

}  // namespace vt
