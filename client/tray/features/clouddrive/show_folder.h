// Show Folder: reveals a drive's folder in Finder, connecting the drive first when it may.
#pragma once

#include <string>

#include "services/drive_status.h"

namespace vt {
struct App;

// Reveals the record's mount point; false (nothing revealed) when it is blank or not absolute.
bool openCloudDriveFolderFromTray(App& app, const cloudDriveSnap& record);
bool openCloudDriveMountPointFromTray(App& app, const std::string& path);
// The trimmed text of "mount_point" in a JSON object reply; empty otherwise.
std::string parseCloudDriveMountPoint(const std::string& reply);
// Reveals the folder, or mounts the drive (waiting up to 180 s) and reveals the new mount point.
void showCloudDriveFolder(App& app, const cloudDriveSnap& record);

}  // namespace vt
