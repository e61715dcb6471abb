/*
 * Emits the cloud-drive popover section through the sink callbacks, in this order: a roaming
 * header with its conflict rows, Sync Now, Settings..., and then, for each drive, a top row, its
 * indented sub-rows and a separator. Pending state is not consulted, so each drive offers Connect
 * or Disconnect purely from its mount state. Click actions copy the drive snapshot and hold app by
 * reference.
 */
#include "features/clouddrive/popover_rows.h"

#include "services/app.h"
#include "services/drive_status.h"
#include "features/clouddrive/settings.h"
#include "features/clouddrive/show_folder.h"
#include "services/admin_lock.h"
#include "services/agent_commands.h"

namespace vt {

void addCloudDrivePopoverRows(App& app, int depth, bool unlocked, const CloudDrivePopoverSink& sink) {
  // Every row is sent with an empty control string.
  auto item = [&](const std::string& label, const std::string& icon, int d, bool enabled, bool active,
                  bool checked, std::function<void()> action) {
    sink.addItem(label, icon, "", d, enabled, active, checked, std::move(action));
  };
  // Each click runs the approved command with its own copies of the label and the command string.
  auto command = [&app](std::string label, std::string cmd) {
    return [&app, label = std::move(label), cmd = std::move(cmd)] { runApprovedCommand(app, label, cmd); };
  };
  // The panel can stay open past the end of an unlock: admin rows check again when clicked.
  auto adminOnly = [&app](std::function<void()> action) {
    return [&app, action = std::move(action)] {
      if (adminCheckOrWarn(app)) action();
    };
  };

  // The header and conflict rows appear only when the roaming file was read without error and
  // reports a conflict; conflict rows are disabled and sit one level deeper.
  if (RoamingRead roaming = readRoamingStatus(app.paths.roamingStatusPath);
      roaming.error.empty() && roaming.status.hasConflict) {
    sink.addHeader("Roaming", "warning", depth);
    for (const auto& c : roaming.status.conflicts)
      item(c.location.empty() ? roaming.status.username + " also active on " + c.hostname
                              : roaming.status.username + " also active at " + c.location,
           "warning", depth + 1, false, false, false, nullptr);
  }
  item("Sync Now", "sync", depth, true, false, false, command("Sync Now", "__ROAMING_SYNC_ALL__"));
  item("Settings...", "drive", depth, true, false, false, [&app] { openCloudDriveSettings(app); });

  CloudDriveSnaps snaps = readCloudDriveSnaps(app);
  // With no readable snapshot or no drives, the section ends after Settings..., without a
  // separator.
  if (!snaps.ok() || snaps.drives.empty()) return;
  sink.addSeparator();
  for (const cloudDriveSnap& d : snaps.drives) {
    const int sub = depth + 1;
    // The drive's top row is enabled, and its active and checked flags follow the mount state;
    // clicking it opens the folder.
    item(d.name + " - " + cloudDriveSnapProtocol(d) + " - " + (d.mounted ? "Connected" : "Disconnected"),
         "drive", depth, true, d.mounted, d.mounted, [&app, d] { showCloudDriveFolder(app, d); });
    if (!d.lastError.empty())
      item(cloudDriveErrorHint(d.lastError), "warning", sub, false, false, false, nullptr);
    if (d.mounted || cloudDriveAllowsLazyConnect(d))
      item("Show Folder", "folder", sub, true, false, false, [&app, d] { showCloudDriveFolder(app, d); });
    if (d.mounted)
      item("Disconnect", "drive", sub, true, false, false,
           command("Disconnect", "__CLOUD_DRIVE_UNMOUNT__" + d.id));
    else
      item("Connect", "drive", sub, true, false, false, command("Connect", "__CLOUD_DRIVE_MOUNT__" + d.id));
    item("Refresh index", "sync", sub, true, false, false,
         command("Refresh index", "__CLOUD_DRIVE_INDEX__" + d.id));
    item("View Logs", "folder", sub, true, false, false, [&app, id = d.id] { openCloudDriveLogs(app, id); });
    if (unlocked) {
      item("Cache Settings (admin)", "drive", sub, true, false, false,
           adminOnly([&app, d] { openCacheSettings(app, d); }));
      // The reset row appears only when the drive has some override on this machine, and it is
      // admin-checked on click.
      if (d.hasPolicyOverride || d.hasOverride)
        item("Reset endpoint overrides", "refresh", sub, true, false, false, adminOnly([&app, d] {
               postCloudDrivePolicy(app, json::Json{{"reset", true}}, d);
             }));
    }
    // Each drive block ends with its own separator.
    sink.addSeparator();
  }
}

}  // namespace vt
