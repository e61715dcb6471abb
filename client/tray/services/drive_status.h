// The agent's cloud-drive files: clouddrive_status.json (one record per drive) and
// roaming_status.json (the same login active elsewhere). Read afresh by every consumer; the tray
// never writes them and keeps no copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vt {
struct App;

// One drive as the agent reports it.
struct cloudDriveSnap {
  std::string id;
  std::string name;
  std::string backend;
  std::string protocol;
  bool mounted = false;
  std::string mountPoint;
  std::string lastError;
  std::string operation;
  std::string connectionMode;
  int64_t cacheMaxGB = 0;
  int64_t purgeAgeHours = 0;
  int64_t bufferMB = 0;
  int64_t pollIntervalSecs = 0;
  std::string bwlimit;
  std::string cacheDir;
  bool hasOverride = false;
  bool autoMount = false;
  bool persistentConnection = false;
  std::string desiredState;
  std::string autoMountSource;
  std::string persistentConnectionSource;
  bool hasPolicyOverride = false;
  std::string lastReconnectError;
  std::string lastReconnectAt;
};
void decodeFields(json::Fields& f, cloudDriveSnap& s);

struct roamingConflict {
  std::string hostname;
  std::string location;
  std::string sessionType;
  std::string loginTime;
};
void decodeFields(json::Fields& f, roamingConflict& c);

struct roamingStatus {
  std::string username;
  bool hasConflict = false;
  std::vector<roamingConflict> conflicts;
};
void decodeFields(json::Fields& f, roamingStatus& r);

struct CloudDriveSnaps {
  std::vector<cloudDriveSnap> drives;
  std::string error;  // empty when the file was read and decoded
  bool ok() const { return error.empty(); }
};

// The whole of clouddrive_status.json decoded; a read or decoding error gives no list at all.
// JSON null is an empty list.
CloudDriveSnaps readCloudDriveSnaps(App& app);
CloudDriveSnaps decodeCloudDriveSnaps(std::string text);

struct RoamingRead {
  roamingStatus status;  // use only when error is empty
  std::string error;
};
RoamingRead readRoamingStatus(const std::string& path);

// A drive id as the tray compares it: trimmed of white space, as the id taken from a command is.
std::string cloudDriveKey(std::string_view id);
// The first record whose id is the given one (both trimmed), or null.
const cloudDriveSnap* findCloudDrive(const std::vector<cloudDriveSnap>& drives, std::string_view driveID);

// "S3", "NFS", "SMB", "WebDAV", the agent's own protocol text, or "Cloud Drive".
std::string cloudDriveSnapProtocol(const cloudDriveSnap& s);
// The trimmed operation of the first record with this id; empty when none or unreadable.
std::string cloudDriveAgentOperation(App& app, const std::string& driveID);
// "Connecting…", "Working…", ...; empty for an operation the tray does not know.
std::string cloudDrivePendingStateLabel(std::string_view operation);
// Whether Show Folder may connect a drive that is not mounted.
bool cloudDriveAllowsLazyConnect(const cloudDriveSnap& s);
// The warning row text for a drive's last error.
std::string cloudDriveErrorHint(const std::string& lastError);
// The SHA-256 of clouddrive_status.json's bytes, empty when unreadable (part of the menu signature).
std::string cloudDriveStateSig(App& app);

}  // namespace vt
