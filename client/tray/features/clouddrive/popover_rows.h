// The cloud-drive section of the popover: a simpler twin of the menu rows (no pending state,
// " - " between name, protocol and state, a reset row instead of the policy submenu).
#pragma once

#include <functional>
#include <string>

namespace vt {
struct App;

// Where the rows go: the popover's row model gives each enabled row with an action an identifier
// and runs the action on a new task when it is clicked.
struct CloudDrivePopoverSink {
  std::function<void(const std::string& label, const std::string& icon, int depth)> addHeader;
  std::function<void(const std::string& label, const std::string& icon, const std::string& control, int depth,
                     bool enabled, bool active, bool checked, std::function<void()> action)>
      addItem;
  std::function<void()> addSeparator;
};

// Appends the section's rows from the agent's files as they are now.
void addCloudDrivePopoverRows(App& app, int depth, bool unlocked, const CloudDrivePopoverSink& sink);

}  // namespace vt
