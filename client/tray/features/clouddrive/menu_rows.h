// The cloud-drive section of the server-driven menu: roaming warnings, "Sync Now", "Settings..."
// and one row per drive with its status lines and actions, built anew at every redraw.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "services/drive_status.h"
#include "systray/tray.h"

namespace vt {
struct App;

// One row as it is drawn.
struct CloudDriveMenuRow {
  enum class Kind { Disabled, Clickable, Checkable, Submenu };
  Kind kind = Kind::Clickable;
  std::string title, tooltip;
  std::string icon;         // icon key; empty: none
  bool iconActive = false;  // drive rows: the accent look
  bool checked = false;
  bool holdsRow = false;             // the row takes no click while it runs (it only hands a URL over)
  std::function<void(App&)> action;  // clickable rows; works on a copy of the drive record
  std::vector<CloudDriveMenuRow> children;
};

// "On (this Mac)", "Off (template)", ...
std::string cloudDrivePolicyStateLabel(bool value, const std::string& source);
// The rows of the section from the agent's files as they are now (pending states reconciled).
std::vector<CloudDriveMenuRow> cloudDriveMenuRows(App& app, bool unlocked);
// Creates the rows under the section item and passes each item to track; a click on a clickable
// row starts its action on a task of its own (no row holds a task before it is clicked).
void addCloudDriveMenuSection(App& app, systray::Item section, bool unlocked,
                              const std::function<void(systray::Item)>& track);

}  // namespace vt
