// Per-drive pending actions: a claim by the tray is fresh for 15 seconds; a drive the agent
// reports busy stays pending until the agent shows it idle again.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace vt {
struct App;

inline constexpr Duration cloudDrivePendingTTL = 15s;

struct PendingClaim {
  uint64_t token = 0;
  bool ok = false;
};

// Refused for an empty id or action, or while the drive's entry is younger than 15 seconds.
PendingClaim claimCloudDrivePending(App& app, const std::string& driveID, const std::string& action,
                                    MonoTime now);
// Records an operation the agent reports; a claimed entry keeps its token.
void setCloudDriveAgentPendingAt(App& app, const std::string& driveID, const std::string& action,
                                 MonoTime now);
// The pending action, or empty; a stale entry is dropped.
std::string getCloudDrivePendingAt(App& app, const std::string& driveID, MonoTime now);
std::string getCloudDrivePending(App& app, const std::string& driveID);
// Brings the entry in line with the agent's current operation of the drive; returns what is pending.
std::string reconcileCloudDrivePending(App& app, const std::string& driveID,
                                       const std::string& agentOperation, MonoTime now);
// Removes the entry only when it still belongs to token.
void clearCloudDrivePending(App& app, const std::string& driveID, uint64_t token);

}  // namespace vt
