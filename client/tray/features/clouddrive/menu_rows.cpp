/*
 * Builds the cloud-drive menu section as a tree of plain CloudDriveMenuRow values, then turns that
 * tree into tray items. cloudDriveMenuRows reads the roaming status and the drive snapshots. While
 * doing so, driveRow reconciles each drive's pending entry with the agent's reported operation,
 * and from that state it picks the status text and the actions offered. addRows walks the tree
 * recursively, creating checkbox or plain items, setting icons, disabling rows and handing each
 * click action to serveClicks. Actions hold their own copies of labels, commands and drive
 * records, so they stay valid after the rows vector is gone.
 */
#include "features/clouddrive/menu_rows.h"

#include <memory>

#include "features/clouddrive/pending.h"
#include "features/clouddrive/settings.h"
#include "features/clouddrive/show_folder.h"
#include "services/admin_lock.h"
#include "services/agent_commands.h"
#include "services/app.h"
#include "services/menu_icons.h"

namespace vt {

namespace {

using Row = CloudDriveMenuRow;
using Kind = CloudDriveMenuRow::Kind;

// A disabled row carries no action; addRows only greys the item out, so the icon may be left
// empty.
Row disabled(std::string title, std::string tooltip, std::string icon = {}) {
  Row r;
  r.kind = Kind::Disabled;
  r.title = std::move(title);
  r.tooltip = std::move(tooltip);
  r.icon = std::move(icon);
  return r;
}

// The kind stays at the default Clickable, the only kind addRows wires a click handler to.
Row clickable(std::string title, std::string tooltip, std::string icon, std::function<void(App&)> action) {
  Row r;
  r.title = std::move(title);
  r.tooltip = std::move(tooltip);
  r.icon = std::move(icon);
  r.action = std::move(action);
  return r;
}

// The label and command are moved into the closure, so each row's action owns its copies and
// outlives the builder.
std::function<void(App&)> command(std::string label, std::string cmd) {
  return [label = std::move(label), cmd = std::move(cmd)](App& app) { runApprovedCommand(app, label, cmd); };
}

// Admin rows may outlive the unlock that drew them (the menu is redrawn only on the next tick):
// the click checks again.
std::function<void(App&)> adminOnly(std::function<void(App&)> action) {
  return [action = std::move(action)](App& app) {
    if (adminCheckOrWarn(app)) action(app);
  };
}

// The drive as drawn, shared by the actions of its rows rather than copied into each.
using DriveRecord = std::shared_ptr<const cloudDriveSnap>;

// Every policy row is admin-only: the click checks the lock again before the payload is posted for
// the drive in the shared record.
std::function<void(App&)> policy(json::Json payload, DriveRecord d) {
  return adminOnly(
      [payload = std::move(payload), d = std::move(d)](App& app) { postCloudDrivePolicy(app, payload, *d); });
}

// Policy rows have no icon; the const char* texts convert to the std::string parameters of
// clickable.
Row policyRow(const char* title, const char* tooltip, json::Json payload, const DriveRecord& d) {
  return clickable(title, tooltip, "", policy(std::move(payload), d));
}

// All rows of the submenu point to the same record; the title gets a ★ when the drive has a policy
// override on this machine.
Row connectionOptions(const DriveRecord& shared) {
  const cloudDriveSnap& d = *shared;
  Row sub;
  sub.kind = Kind::Submenu;
  sub.title = std::string("Connection Options") + (d.hasPolicyOverride ? " ★" : "");
  sub.tooltip = "Set this Mac's startup and persistent connection policy";
  sub.children = {
      disabled("Connect on startup: " + cloudDrivePolicyStateLabel(d.autoMount, d.autoMountSource), ""),
      policyRow("Startup: Use template", "Clear this Mac's startup override", {{"clear_auto_mount", true}},
                shared),
      policyRow("Startup: Turn On", "Connect this drive when the agent starts on this Mac",
                {{"auto_mount", true}}, shared),
      policyRow("Startup: Turn Off", "Do not connect this drive at agent startup on this Mac",
                {{"auto_mount", false}}, shared),
      disabled("────────", ""),
      disabled("Persistent connection: " +
                   cloudDrivePolicyStateLabel(d.persistentConnection, d.persistentConnectionSource),
               ""),
      policyRow("Persistent: Use template", "Clear this Mac's persistent connection override",
                {{"clear_persistent_connection", true}}, shared),
      policyRow("Persistent: Turn On", "Reconnect this drive whenever possible on this Mac",
                {{"persistent_connection", true}}, shared),
      policyRow("Persistent: Turn Off", "Do not automatically reconnect this drive on this Mac",
                {{"persistent_connection", false}}, shared),
      disabled("────────", ""),
      policyRow("Reset endpoint overrides", "Use template defaults for connection options on this Mac",
                {{"reset", true}}, shared),
  };
  return sub;
}

// The status text is the pending label when there is one, otherwise "Connected" or "Disconnected"
// from the mount state.
Row driveRow(App& app, const cloudDriveSnap& d, bool unlocked) {
  // The snapshot is copied once into an immutable shared record, which Show Folder, Connection
  // Options and Cache Settings all use.
  const DriveRecord record = std::make_shared<const cloudDriveSnap>(d);
  // Drawing updates the shared pending table as a side effect: an operation the agent reports is
  // recorded, and an entry the agent has finished with, or a stale claim, is dropped.
  const std::string pending = reconcileCloudDrivePending(app, d.id, d.operation, app.clock.mono());
  const std::string pendingText = cloudDrivePendingStateLabel(pending);
  const std::string status = !pendingText.empty() ? pendingText : (d.mounted ? "Connected" : "Disconnected");
  Row r;
  r.kind = Kind::Checkable;
  r.title = d.name + " — " + cloudDriveSnapProtocol(d) + " — " + status;
  r.tooltip = d.lastError;
  r.checked = d.mounted;
  r.icon = "drive";
  // The drive icon is lit when the drive is mounted, or while a connect or a generic operation is
  // pending.
  r.iconActive = d.mounted || pending == "connecting" || pending == "working";

  auto& sub = r.children;
  // While an action is pending, the error hint is hidden and neither Connect nor Disconnect is
  // offered, so the menu cannot start a second mount action.
  if (!pending.empty()) sub.push_back(disabled(pendingText, "In progress — wait for toast", "sync"));
  if (!d.lastError.empty() && pending.empty())
    sub.push_back(disabled(cloudDriveErrorHint(d.lastError), d.lastError, "warning"));

  const bool lazy = cloudDriveAllowsLazyConnect(d);
  // When idle, Show Folder needs a mounted drive or lazy connect; while pending, it is also shown
  // during disconnecting.
  const bool showFolder =
      pending.empty() ? (d.mounted || lazy) : (d.mounted || pending == "disconnecting" || lazy);
  if (showFolder)
    sub.push_back(clickable("Show Folder", "Open this drive in your file browser", "folder",
                            [record](App& a) { showCloudDriveFolder(a, *record); }));
  // This and the next condition exclude each other: at most one of Disconnect and Connect appears,
  // and neither appears while pending.
  if (pending.empty() && d.mounted)
    sub.push_back(clickable("Disconnect", "Unmount this drive", "drive",
                            command("Disconnect", "__CLOUD_DRIVE_UNMOUNT__" + d.id)));
  if (pending.empty() && !d.mounted)
    sub.push_back(clickable("Connect", "Mount this drive", "drive",
                            command("Connect", "__CLOUD_DRIVE_MOUNT__" + d.id)));
  // Refresh index is offered in every state, including while an action is pending.
  sub.push_back(clickable("Refresh index", "Rebuild the local search index", "sync",
                          command("Refresh index", "__CLOUD_DRIVE_INDEX__" + d.id)));
  Row logs = clickable("View Logs", "Open recent Cloud Drive events for this drive", "folder",
                       [id = d.id](App& a) { openCloudDriveLogs(a, id); });
  // holdsRow makes serveClicks use Overlap::Drop, so clicks on View Logs are dropped while one is
  // still handing the page over.
  logs.holdsRow = true;
  sub.push_back(std::move(logs));
  // Admin rows are drawn only when unlocked; their actions still check the lock again when
  // clicked.
  if (unlocked) {
    sub.push_back(connectionOptions(record));
    sub.push_back(clickable(std::string("Cache Settings (admin)") + (d.hasOverride ? " ★" : ""),
                            "Edit local cache behaviour for this drive", "drive",
                            adminOnly([record](App& a) { openCacheSettings(a, *record); })));
  }
  return r;
}

// Each click runs the action on a task of its own. An action that only hands a page over (View
// Logs) keeps the row busy until it returns; the others leave it free for the next click.
void serveClicks(App& app, systray::Item item, std::function<void(App&)> action, bool holdsRow) {
  item.serve(
      [&app, action = std::move(action)] {
        // A click that arrives after a stop was requested does nothing.
        if (!app.stop.stopRequested()) action(app);
      },
      holdsRow ? systray::Overlap::Drop : systray::Overlap::Start);
}

// track sees every item, children included, with each parent before its children.
void addRows(App& app, systray::Item parent, std::vector<Row>& rows,
             const std::function<void(systray::Item)>& track) {
  for (Row& r : rows) {
    // Only checkable rows become checkbox items; a submenu row is a plain item and its children
    // are added under it.
    systray::Item item = r.kind == Kind::Checkable ? parent.addSubItemCheckbox(r.title, r.tooltip, r.checked)
                                                   : parent.addSubItem(r.title, r.tooltip);
    if (track) track(item);
    if (!r.icon.empty()) {
      // Checkable rows use the active-aware icon setter, so the drive icon follows iconActive.
      if (r.kind == Kind::Checkable)
        setMenuItemIconActive(item, r.icon, r.iconActive);
      else
        setMenuItemIcon(item, r.icon);
    }
    if (r.kind == Kind::Disabled) item.disable();
    // The action is moved out of the row into the click handler; the rows vector is built anew for
    // every draw.
    if (r.kind == Kind::Clickable && r.action) serveClicks(app, item, std::move(r.action), r.holdsRow);
    if (!r.children.empty()) addRows(app, item, r.children, track);
  }
}

}  // namespace

// For example, (true, "endpoint_override") gives "On (this Mac)"; any other source, empty
// included, reads "template".
std::string cloudDrivePolicyStateLabel(bool value, const std::string& source) {
  return std::string(value ? "On" : "Off") + " (" +
         (source == "endpoint_override" ? "this Mac" : "template") + ")";
}

std::vector<CloudDriveMenuRow> cloudDriveMenuRows(App& app, bool unlocked) {
  std::vector<Row> rows;
  // Conflict rows appear only when the roaming file was read without error and reports a conflict;
  // each names the location when known, otherwise the hostname.
  if (RoamingRead roaming = readRoamingStatus(app.paths.roamingStatusPath);
      roaming.error.empty() && roaming.status.hasConflict) {
    for (const auto& c : roaming.status.conflicts)
      rows.push_back(disabled(c.location.empty() ? roaming.status.username + " also active on " + c.hostname
                                                 : roaming.status.username + " also active at " + c.location,
                              "Same login is active at another location", "warning"));
  }
  rows.push_back(clickable("Sync Now", "Refresh drives and pull latest settings", "sync",
                           command("Sync Now", "__ROAMING_SYNC_ALL__")));
  rows.push_back(clickable("Settings...", "Open Cloud Drive settings", "drive",
                           [](App& a) { openCloudDriveSettings(a); }));
  // If the snapshots cannot be read, the section still offers Sync Now and Settings..., just no
  // drive rows.
  CloudDriveSnaps snaps = readCloudDriveSnaps(app);
  if (!snaps.ok()) return rows;
  for (const auto& d : snaps.drives) rows.push_back(driveRow(app, d, unlocked));
  return rows;
}

void addCloudDriveMenuSection(App& app, systray::Item section, bool unlocked,
                              const std::function<void(systray::Item)>& track) {
  std::vector<Row> rows = cloudDriveMenuRows(app, unlocked);
  addRows(app, section, rows, track);
}

}  // namespace vt
