// The cloud-drive subsystem's memory for the life of the process: pending actions per drive, the
// mounted flags of the transition check and the coalescing refresher of the drive rows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/file_memo.h"
#include "services/drive_status.h"

namespace vt {

class menuRefreshCoordinator;

// What the tray believes a drive is busy with.
struct cloudDrivePendingEntry {
  std::string action;                 // a pending label or an operation the agent reported
  std::optional<MonoTime> updatedAt;  // claim or last agent report; unset = stale
  bool agentObserved = false;
  uint64_t token = 0;  // owner of the entry; 0 = none
};

struct CloudDriveState {
  // clouddrive_status.json as last read and decoded (its lock comes after every other lock).
  FileMemo<CloudDriveSnaps> statusFile;

  // Pending actions, guarded by pendingMu (taken only inside the rule functions).
  std::mutex pendingMu;
  std::map<std::string, cloudDrivePendingEntry> pending;
  uint64_t pendingSeq = 0;

  // Transition memory, guarded by transitionMu. No lastMounted yet: the next check is the first.
  std::mutex transitionMu;
  std::optional<std::map<std::string, bool>> lastMounted;
  std::map<std::string, MonoTime> lastConnectNotice;
  std::map<std::string, MonoTime> lastDisconnectNotice;

  // The coordinator of the drive rows' redraws, made on the first request.
  std::once_flag refresherOnce;
  std::shared_ptr<menuRefreshCoordinator> refresher;

  // Redraws the menus that show drive rows (legacy menu.json items and the server-driven menu); set
  // by the wiring (connectFeatures). Empty, as in a test of the drives alone: nothing is redrawn.
  std::function<void()> redrawMenus;
};

}  // namespace vt
