/*
 * Keeps app.cloudDrive.pending, a map from normalized drive key to the action in flight, and takes
 * pendingMu in every function that touches it. The tray claims an entry when it starts an action,
 * a redraw reconciles it with the agent's reported operation, and the action clears it with its
 * token when done. A claim lapses after cloudDrivePendingTTL. An entry that the agent has shown
 * busy is dropped when the agent reports the drive idle again.
 */
#include "features/clouddrive/pending.h"

#include "services/app.h"
#include "base/textfmt.h"
#include "services/drive_status.h"

namespace vt {

namespace {

// An entry with no timestamp counts as stale. For example, an entry updated at t and checked at
// t+16s is stale.
bool stale(const cloudDrivePendingEntry& e, MonoTime now) {
  return !e.updatedAt || now - *e.updatedAt > cloudDrivePendingTTL;
}

void setAgentLocked(CloudDriveState& s, const std::string& driveID, const std::string& action, MonoTime now) {
  cloudDrivePendingEntry& e = s.pending[driveID];
  // An existing token is kept, so the claimant's clearCloudDrivePending still matches; an entry
  // without one gets the next sequence number.
  if (e.token == 0) e.token = ++s.pendingSeq;
  e.action = action;
  e.updatedAt = now;
  e.agentObserved = true;
}

}  // namespace

PendingClaim claimCloudDrivePending(App& app, const std::string& rawID, const std::string& action,
                                    MonoTime now) {
  const std::string driveID = cloudDriveKey(rawID);
  if (driveID.empty() || action.empty()) return {};
  CloudDriveState& s = app.cloudDrive;
  std::lock_guard lock(s.pendingMu);
  auto it = s.pending.find(driveID);
  // Any entry younger than the TTL refuses the claim. Reconcile refreshes updatedAt while the
  // agent reports an operation, so a busy drive keeps refusing; an older entry is overwritten.
  if (it != s.pending.end() && it->second.updatedAt && *it->second.updatedAt + cloudDrivePendingTTL > now)
    return {};
  const uint64_t token = ++s.pendingSeq;
  s.pending[driveID] = cloudDrivePendingEntry{action, now, false, token};
  return {token, true};
}

void setCloudDriveAgentPendingAt(App& app, const std::string& rawID, const std::string& action,
                                 MonoTime now) {
  const std::string driveID = cloudDriveKey(rawID);
  if (driveID.empty() || action.empty()) return;
  std::lock_guard lock(app.cloudDrive.pendingMu);
  setAgentLocked(app.cloudDrive, driveID, action, now);
}

std::string getCloudDrivePendingAt(App& app, const std::string& rawID, MonoTime now) {
  const std::string driveID = cloudDriveKey(rawID);
  CloudDriveState& s = app.cloudDrive;
  std::lock_guard lock(s.pendingMu);
  auto it = s.pending.find(driveID);
  if (it == s.pending.end()) return {};
  if (stale(it->second, now)) {
    s.pending.erase(it);
    return {};
  }
  return it->second.action;
}

std::string getCloudDrivePending(App& app, const std::string& driveID) {
  return getCloudDrivePendingAt(app, driveID, app.clock.mono());
}

std::string reconcileCloudDrivePending(App& app, const std::string& rawID, const std::string& agentOperation,
                                       MonoTime now) {
  const std::string driveID = cloudDriveKey(rawID);
  CloudDriveState& s = app.cloudDrive;
  const std::string op = trimSpace(agentOperation);
  std::lock_guard lock(s.pendingMu);
  if (!op.empty()) {
    // Without a usable key, the agent's operation is returned but not recorded.
    if (driveID.empty()) return op;
    setAgentLocked(s, driveID, op, now);
    return op;
  }
  auto it = s.pending.find(driveID);
  if (it == s.pending.end()) return {};
  // The agent showed the action and is idle again: it has finished.
  if (it->second.agentObserved || stale(it->second, now)) {
    s.pending.erase(it);
    return {};
  }
  return it->second.action;  // a fresh claim the agent does not show yet
}

void clearCloudDrivePending(App& app, const std::string& rawID, uint64_t token) {
  const std::string driveID = cloudDriveKey(rawID);
  CloudDriveState& s = app.cloudDrive;
  std::lock_guard lock(s.pendingMu);
  auto it = s.pending.find(driveID);
  // A different token means a newer claim replaced the entry, so the entry is left in place.
  if (it != s.pending.end() && it->second.token == token) s.pending.erase(it);
}

}  // namespace vt
