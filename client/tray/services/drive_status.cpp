/*
 * Reads the agent's cloud-drive and roaming status files and derives the names, labels, hints and
 * signatures the tray shows for drives. The decodeFields overloads tie JSON keys to struct fields
 * for json::decodeOwned. readCloudDriveSnaps goes through the FileMemo in
 * app.cloudDrive.statusFile with a loader lambda, while readRoamingStatus reads its file directly
 * each time. Lookups compare drive ids after trimming. cloudDriveStateSig reads the status file on
 * its own and hashes its bytes.
 */
#include "services/drive_status.h"

#include "base/digest.h"
#include "base/fileutil.h"
#include "base/textfmt.h"
#include "services/app.h"

namespace vt {

// Each pair names the JSON key for one field; a field added to cloudDriveSnap is filled only when
// its key is listed here.
void decodeFields(json::Fields& f, cloudDriveSnap& s) {
  f("id", s.id)("name", s.name)("backend", s.backend)("protocol", s.protocol)("mounted", s.mounted)(
      "mount_point", s.mountPoint)("last_error", s.lastError)("operation", s.operation)(
      "connection_mode", s.connectionMode)("cache_max_gb", s.cacheMaxGB)("purge_age_hours", s.purgeAgeHours)(
      "buffer_mb", s.bufferMB)("poll_interval_secs", s.pollIntervalSecs)("bwlimit", s.bwlimit)(
      "cache_dir", s.cacheDir)("has_override", s.hasOverride)("auto_mount", s.autoMount)(
      "persistent_connection", s.persistentConnection)("desired_state", s.desiredState)(
      "auto_mount_source", s.autoMountSource)("persistent_connection_source", s.persistentConnectionSource)(
      "has_policy_override", s.hasPolicyOverride)("last_reconnect_error", s.lastReconnectError)(
      "last_reconnect_at", s.lastReconnectAt);
}

void decodeFields(json::Fields& f, roamingConflict& c) {
  f("hostname", c.hostname)("location", c.location)("session_type", c.sessionType)("login_time", c.loginTime);
}

void decodeFields(json::Fields& f, roamingStatus& r) {
  f("username", r.username)("has_conflict", r.hasConflict)("conflicts", r.conflicts);
}

// Decoding goes into a local vector that is moved into out only when there is no error, so a
// failed decode gives the error and an empty list, never a partial one.
CloudDriveSnaps decodeCloudDriveSnaps(std::string text) {
  CloudDriveSnaps out;
  std::vector<cloudDriveSnap> drives;
  out.error = json::decodeOwned(std::move(text), drives);
  if (out.ok()) out.drives = std::move(drives);
  return out;
}

CloudDriveSnaps readCloudDriveSnaps(App& app) {
  const std::string& path = app.paths.cloudDriveStatusPath;
  // A read failure that leaves err empty still gets a "cannot read <path>" error, so ok() is false
  // for every failed read.
  return app.cloudDrive.statusFile.load(path, app.clock.mono(), [&]() -> CloudDriveSnaps {
    std::string err;
    auto text = readFileBounded(path, kAgentFileMaxBytes, &err);
    if (!text) return {{}, err.empty() ? "cannot read " + path : err};
    return decodeCloudDriveSnaps(std::move(*text));
  });
}

// On a read failure the status stays default-constructed and error is always non-empty.
RoamingRead readRoamingStatus(const std::string& path) {
  RoamingRead out;
  auto text = readFileBounded(path, kAgentFileMaxBytes, &out.error);
  if (!text) {
    if (out.error.empty()) out.error = "cannot read " + path;
    return out;
  }
  out.error = json::decodeOwned(std::move(*text), out.status);
  return out;
}

// Both sides of every comparison go through this, so " d1 " and "d1" name the same drive.
std::string cloudDriveKey(std::string_view id) { return trimSpace(id); }

const cloudDriveSnap* findCloudDrive(const std::vector<cloudDriveSnap>& drives, std::string_view driveID) {
  const std::string key = cloudDriveKey(driveID);
  // Only the first record with a matching id is returned; later duplicates are ignored.
  for (const auto& d : drives)
    if (cloudDriveKey(d.id) == key) return &d;
  return nullptr;
}

// The agent's own protocol text wins. Otherwise the trimmed backend is matched case-insensitively,
// so "WebDav" gives "WebDAV". An unknown backend has its ASCII letters upper-cased, so "ftp" gives
// "FTP", and an empty one gives "Cloud Drive".
std::string cloudDriveSnapProtocol(const cloudDriveSnap& s) {
  if (std::string p = trimSpace(s.protocol); !p.empty()) return p;
  const std::string backend = trimSpace(s.backend);
  const std::string lower = toLower(backend);
  if (lower.empty()) return "Cloud Drive";
  if (lower == "s3") return "S3";
  if (lower == "nfs") return "NFS";
  if (lower == "smb") return "SMB";
  if (lower == "webdav") return "WebDAV";
  std::string upper = backend;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// An unreadable file and a missing drive both give an empty string, the same as a drive with no
// operation.
std::string cloudDriveAgentOperation(App& app, const std::string& driveID) {
  CloudDriveSnaps snaps = readCloudDriveSnaps(app);
  if (!snaps.ok()) return {};
  const cloudDriveSnap* d = findCloudDrive(snaps.drives, driveID);
  return d ? trimSpace(d->operation) : std::string();
}

// Any operation not listed, the empty one included, gives an empty label.
std::string cloudDrivePendingStateLabel(std::string_view operation) {
  if (operation == "connecting") return "Connecting…";
  if (operation == "reconnecting" || operation == "working") return "Working…";
  if (operation == "disconnecting") return "Disconnecting…";
  if (operation == "waiting_for_vpn") return "Connecting customer VPN…";
  if (operation == "waiting_for_route") return "Waiting for file server route…";
  return {};
}

// An explicit desiredState decides. Any other value, empty included, defers to autoMount or
// persistentConnection.
bool cloudDriveAllowsLazyConnect(const cloudDriveSnap& s) {
  if (s.desiredState == "disconnected") return false;
  if (s.desiredState == "connected") return true;
  return s.autoMount || s.persistentConnection;
}

// Matching is case-insensitive on substrings; "mountpoint" and "in use" may appear anywhere in the
// text. Unmatched errors are returned unchanged.
std::string cloudDriveErrorHint(const std::string& lastError) {
  const std::string lower = toLower(lastError);
  auto has = [&](const char* part) { return lower.find(part) != std::string::npos; };
  if (has("mountpoint path already exists") || (has("mountpoint") && has("in use")))
    return "Drive letter in use — choose Connect to retry / reboot";
  if (has("fuse")) return "Mount needs macFUSE/WinFSP installed";
  return lastError;
}

std::string cloudDriveStateSig(App& app) {
  // A digest rather than the bytes: the signature is kept, and the file may be megabytes long.
  auto text = readFileBounded(app.paths.cloudDriveStatusPath, kAgentFileMaxBytes);
  // An unreadable file gives an empty signature.
  return text ? sha256Hex(*text) : std::string();
}

}  // namespace vt
