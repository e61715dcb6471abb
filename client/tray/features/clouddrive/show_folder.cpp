/*
 * Reveals a cloud drive's folder from the tray. A recorded mount point is revealed directly when
 * it is an absolute path. Otherwise a drive that is neither mounted nor allowed to connect lazily
 * only gets a hint; any other drive is mounted through an agent Connect command, and the mount
 * point in the JSON reply is revealed. After a successful Connect the drive rows are asked to
 * redraw.
 */
#include "features/clouddrive/show_folder.h"

#include "services/app.h"
#include "base/json.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "features/clouddrive/transitions.h"
#include "services/agent_commands.h"
#include "services/desktop.h"
#include "services/notifications.h"

namespace vt {

namespace {
// The Connect command waits up to 180 s for the agent's reply, which carries the new mount point.
constexpr std::chrono::seconds kShowFolderMountTimeout{180};
}

bool openCloudDriveMountPointFromTray(App& app, const std::string& path) {
  // Trimmed first, so a path of only spaces counts as blank and returns false, which lets
  // showCloudDriveFolder fall back to mounting.
  const std::string target = trimSpace(path);
  if (target.empty()) return false;
  // Only an absolute path reaches open: nothing from the agent's file can pass as an option.
  if (target[0] != '/') {
    logf("Cloud drive mount point %s is not an absolute path; not revealed", quoteQ(target).c_str());
    return false;
  }
  // Reached only with a trimmed path that starts with '/'.
  revealFile(app, target);
  return true;
}

bool openCloudDriveFolderFromTray(App& app, const cloudDriveSnap& record) {
  return openCloudDriveMountPointFromTray(app, record.mountPoint);
}

std::string parseCloudDriveMountPoint(const std::string& reply) {
  auto parsed = json::parse(reply);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("mount_point");
  return it != parsed->end() && it->is_string() ? trimSpace(it->get<std::string>()) : std::string();
}

void showCloudDriveFolder(App& app, const cloudDriveSnap& record) {
  if (openCloudDriveFolderFromTray(app, record)) return;
  // A record that says mounted but has no usable mount point still goes on to Connect.
  if (!record.mounted && !cloudDriveAllowsLazyConnect(record)) {
    showOutcomeNotification(app, "Cloud Drive",
                            record.name + " is disconnected. Choose Connect to mount it first.");
    return;
  }
  // The dispatch argument is the fixed prefix joined with the id: id "d1" gives
  // "__CLOUD_DRIVE_MOUNT__d1".
  CommandReply reply = runAgentDispatchCommandResultWithTimeout(
      app, "Connect", "__CLOUD_DRIVE_MOUNT__" + record.id, kShowFolderMountTimeout);
  if (!reply.ok()) {
    showOutcomeNotification(app, "Vantor Agent", "Show Folder failed: " + shortenCommandOutput(reply.error));
    return;
  }
  // A reply without mount_point, or with a relative path, reveals nothing and gives the "not ready
  // yet" notice instead.
  if (!openCloudDriveMountPointFromTray(app, parseCloudDriveMountPoint(reply.text)))
    showOutcomeNotification(app, "Cloud Drive connected",
                            record.name + " connected, but the mount point is not ready yet.");
  // Reached after every successful Connect, revealed or not, so the rows show the new state.
  requestCloudDriveMenuRefresh(app);
}

}  // namespace vt
