// Connect, disconnect, reconnect and repair run in the background: one action per drive at a
// time, a start notice, a "still working" notice after 10 seconds, the drive followed in the
// agent's status file, and exactly one outcome notice.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "services/drive_status.h"

namespace vt {
struct App;

// The drive id after the first long-action prefix the command starts with, trimmed; else empty.
std::string cloudDriveIDFromCmdline(std::string_view command);
// "connecting", "disconnecting", "reconnecting"; "working" for any other command.
std::string cloudDrivePendingLabel(std::string_view command);
// The user text for a failed action, from the agent's whole reply or the waiter's error text: the
// JSON error member when there is one, busy-process hints, shown on one line and cut to 180 bytes.
std::string cloudDriveActionFailureMessage(const std::string& label, const std::string& command,
                                           const std::string& message);

// Starts one action and returns after the start (or busy) notice; the rest runs on background tasks.
void runCloudDriveActionAsync(App& app, const std::string& label, const std::string& command);

struct DriveWaitResult {
  bool done = false;
  std::string error;
};
// One pass of the waiter over one reading of the status file.
struct DriveWaitMemory {
  std::string lastOp, lastErr;
  bool seen = false;  // the agent has shown an operation
};
struct DriveWaitPass {
  bool finished = false;
  DriveWaitResult result;
  std::string op;          // the agent's current operation, trimmed (empty when idle or unknown)
  bool opChanged = false;  // op differs from the one seen before
};
DriveWaitPass cloudDriveWaitPass(DriveWaitMemory& memory, const CloudDriveSnaps& snaps,
                                 const std::string& driveID, const std::string& pendingLabel,
                                 Duration elapsed);

// Follows the drive in clouddrive_status.json every 400 ms until its operation ends (judged by
// pendingLabel) or the deadline passes (180 s when timeout is not positive).
DriveWaitResult waitCloudDriveOperationDone(App& app, const std::string& driveID,
                                            const std::string& pendingLabel, Duration timeout);

}  // namespace vt
