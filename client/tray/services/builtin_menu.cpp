/*
 * Builds the built-in tray menu from one table of rows, walked in order. Each row names the
 * BuiltinMenu handle it fills, its parent submenu, its title, tooltip and icon, and its starting
 * state. Parent rows come before their children, so each child finds its parent's handle already
 * stored. Later, hideAllLegacyMenu uses the same handles to hide the built-in items and drop the
 * legacy dynamic items once the server-driven menu takes over. safeRemove and
 * addTrackedMenuSeparator are shared with other menus.
 */
#include "services/builtin_menu.h"

#include "services/app.h"
#include "services/menu_icons.h"

namespace vt {

namespace {

constexpr const char* separatorTitle = "────────";

// Top rows go straight onto the tray; the others become children of the VPN, RMM or Diagnostics
// submenu item.
enum class Parent { Top, VPN, RMM, Diagnostics };
// Separator and HideDiagnostics rows create no item of their own but mark a step in the walk;
// Unchecked makes a checkbox, used only by the VPN toggle row.
enum class Initial { Shown, Disabled, Hidden, Unchecked, Separator, HideDiagnostics };

// handle points at the BuiltinMenu member that stores the created item; it is null only for the
// Separator and HideDiagnostics rows, which never reach the store.
struct Row {
  systray::Item BuiltinMenu::*handle;
  Parent parent;
  const char* title;
  const char* tooltip;
  const char* icon;
  Initial initial;
};

using M = BuiltinMenu;

// Creation order. The RMM children come after the cleaning-agent item, and Diagnostics is hidden
// only once its children exist.
const Row rows[] = {
    {&M::menuAdmin, Parent::Top, "Admin Locked — click to unlock", "Current admin state. Click to toggle.",
     "lock", Initial::Shown},
    {nullptr, Parent::Top, nullptr, nullptr, nullptr, Initial::Separator},
    {&M::menuStatus, Parent::Top, "Agent: checking...", "Agent status", nullptr, Initial::Disabled},
    {&M::menuUpdate, Parent::Top, "Update available", "A newer agent is available", nullptr, Initial::Hidden},
    {&M::menuReboot, Parent::Top, "Reboot required — click to restart now",
     "A pending change requires a reboot", "warning", Initial::Hidden},
    {&M::menuDefer1h, Parent::Top, "  Defer 1 hour", "Defer the reboot for one hour", nullptr,
     Initial::Hidden},
    {&M::menuDefer7pm, Parent::Top, "  Defer until 7pm tonight", "Defer the reboot until 7pm today", nullptr,
     Initial::Hidden},
    {&M::menuDeferTomorrow, Parent::Top, "  Defer until tomorrow", "Defer the reboot until tomorrow", nullptr,
     Initial::Hidden},
    {&M::menuRestartAgentNow, Parent::Top, "Restart agent now",
     "Agent is not reaching the server — click to restart it", nullptr, Initial::Hidden},
    {&M::endpointTicketMenuItem, Parent::Top, "Open Tickets", "Open your support tickets", "ticket",
     Initial::Hidden},
    {&M::menuManager, Parent::Top, "Open Management…", "Open Vantor Agent Manager", "diag", Initial::Shown},
    {nullptr, Parent::Top, nullptr, nullptr, nullptr, Initial::Separator},
    {&M::menuVPN, Parent::Top, "VPN", "Mesh VPN status & controls", "vpn", Initial::Shown},
    {&M::menuVPNStatus, Parent::VPN, "VPN: —", "Netbird mesh VPN status", nullptr, Initial::Disabled},
    {&M::menuVPNToggle, Parent::VPN, "VPN On", "Turn the mesh VPN on or off", "vpn", Initial::Unchecked},
    {&M::menuVPNCopyIP, Parent::VPN, "Copy VPN IP", "Copy this machine's Netbird IP to the clipboard", "vpn",
     Initial::Shown},
    {&M::menuVPNRepair, Parent::VPN, "Repair VPN", "Restart Netbird daemon if VPN is wedged", "diag",
     Initial::Shown},
    {&M::menuVPNPause, Parent::VPN, "Pause VPN (15 min)", "Temporarily pause NetBird routing for 15 minutes",
     "vpn", Initial::Hidden},
    {&M::menuSync, Parent::Top, "Sync Now", "Trigger immediate agent sync", "sync", Initial::Shown},
    {&M::menuRefresh, Parent::Top, "Force Refresh", "Re-read status.json + ping local agent", "refresh",
     Initial::Shown},
    {&M::menuSettings, Parent::Top, "Settings...", "Agent and Cloud Drive settings", "drive", Initial::Shown},
    {&M::menuRMM, Parent::Top, "RMM", "Support & self-service tools", "rmm", Initial::Shown},
    {&M::menuCleaner, Parent::Top, "VT Cleaning Agent",
     "Review and clean safe user cache and temporary files", "diag", Initial::Hidden},
    {&M::menuDashboard, Parent::RMM, "Open Dashboard", "Open RMM dashboard in browser", "dashboard",
     Initial::Shown},
    {&M::menuNewTicket, Parent::RMM, "New Support Ticket", "Open the ticket form", "ticket", Initial::Shown},
    {&M::menuChat, Parent::RMM, "Chat with IT", "Open VT Messenger", "chat", Initial::Shown},
    {&M::menuRequestHelp, Parent::RMM, "Request Help with Screenshot",
     "Open a help request form and attach a screenshot of your current desktop", "help", Initial::Shown},
    {&M::menuInstallSoftware, Parent::RMM, "Install Software...", "Browse the self-service software catalog",
     "package", Initial::Shown},
    {&M::menuBackup, Parent::RMM, "Backup Now", "Queue an immediate backup", "backup", Initial::Shown},
    {&M::changePasswordMenuItem, Parent::RMM, "Change Password...",
     "Change your login password everywhere (verified in your browser)", "lock", Initial::Hidden},
    {&M::menuFixRemoteAccess, Parent::RMM, "Fix Remote Access",
     "Check and fix the permissions remote support needs", "diag", Initial::Shown},
    {&M::menuDiagnostics, Parent::Top, "Diagnostics",
     "Machine info, logs, connectivity & maintenance (admin)", "diag", Initial::Shown},
    {&M::menuMachineHeader, Parent::Diagnostics, "── Machine ──", "Machine details", nullptr,
     Initial::Disabled},
    {&M::menuHost, Parent::Diagnostics, "Host: —", "Machine hostname", nullptr, Initial::Disabled},
    {&M::menuUser, Parent::Diagnostics, "User: —", "Primary logged-in user", nullptr, Initial::Disabled},
    {&M::menuIP, Parent::Diagnostics, "IP: —", "LAN IP address", nullptr, Initial::Disabled},
    {&M::menuOS, Parent::Diagnostics, "OS: —", "Operating system", nullptr, Initial::Disabled},
    {&M::menuAgentVersion, Parent::Diagnostics, "Agent: —", "Agent binary version", nullptr,
     Initial::Disabled},
    {&M::menuServer, Parent::Diagnostics, "Server: —", "RMM server URL", nullptr, Initial::Disabled},
    {&M::menuLastCheckin, Parent::Diagnostics, "Last check-in: —", "Most recent successful heartbeat",
     nullptr, Initial::Disabled},
    {&M::menuLogsHeader, Parent::Diagnostics, "── Logs ──", "Logs & agent lifecycle", nullptr,
     Initial::Disabled},
    {&M::menuViewLogs, Parent::Diagnostics, "View Agent Logs", "Open today's vt-agent log", "folder",
     Initial::Shown},
    {&M::menuOpenLogsFolder, Parent::Diagnostics, "Open Logs Folder", "Open the agent log directory",
     "folder", Initial::Shown},
    {&M::menuRestartAgent, Parent::Diagnostics, "Restart Agent", "Stop and restart the vt-agent service",
     "diag", Initial::Shown},
    {&M::menuConnectivityHeader, Parent::Diagnostics, "── Connectivity ──", "Transport & reachability",
     nullptr, Initial::Disabled},
    {&M::menuTransport, Parent::Diagnostics, "Transport: —", "Active server transport", nullptr,
     Initial::Disabled},
    {&M::menuConnTest, Parent::Diagnostics, "Run Connectivity Test", "Run the agent connectivity diagnostics",
     "diag", Initial::Shown},
    {&M::menuForceCheckin, Parent::Diagnostics, "Force Check-in",
     "Trigger an immediate agent sync / check-in", "sync", Initial::Shown},
    {&M::menuTasksHeader, Parent::Diagnostics, "── Tasks ──", "On-demand agent jobs", nullptr,
     Initial::Disabled},
    {&M::menuInventory, Parent::Diagnostics, "Run Inventory Now", "Collect & upload a fresh inventory",
     "diag", Initial::Shown},
    {&M::menuCheckUpdate, Parent::Diagnostics, "Check for Agent Update",
     "Check for & apply an agent self-update", "sync", Initial::Shown},
    {&M::menuSpeedtest, Parent::Diagnostics, "Run Speedtest", "Run a network speed test", "diag",
     Initial::Shown},
    {&M::menuReapplyPolicies, Parent::Diagnostics, "Re-apply Policies", "Re-apply all assigned policies",
     "diag", Initial::Shown},
    {&M::menuSupportHeader, Parent::Diagnostics, "── Support ──", "Support tooling", nullptr,
     Initial::Disabled},
    {&M::menuSupportBundle, Parent::Diagnostics, "Create Support Bundle",
     "Zip logs + status into a file to attach to a ticket", "package", Initial::Shown},
    {nullptr, Parent::Top, nullptr, nullptr, nullptr, Initial::HideDiagnostics},
    {nullptr, Parent::Top, nullptr, nullptr, nullptr, Initial::Separator},
    {&M::menuExit, Parent::Top, "Exit Tray", "Close this tray icon", nullptr, Initial::Hidden},
    {&M::menuAbout, Parent::Top, "About Vantor Agent", "Version info", "about", Initial::Shown},
};

// Returns the parent's stored handle, so a child row must come after its parent in rows, or it
// would land at the top level instead. Top yields a null item, which buildBuiltinMenu reads as the
// tray's top level.
systray::Item parentItem(const BuiltinMenu& m, Parent p) {
  switch (p) {
    case Parent::VPN:
      return m.menuVPN;
    case Parent::RMM:
      return m.menuRMM;
    case Parent::Diagnostics:
      return m.menuDiagnostics;
    case Parent::Top:
      break;
  }
  return {};
}

}  // namespace

void buildBuiltinMenu(App& app, bool useV2) {
  BuiltinMenu& m = app.menu;
  for (const Row& row : rows) {
    // With the server-driven menu the separators are not made at all; otherwise each one is kept
    // so that hideAllLegacyMenu can hide it later.
    if (row.initial == Initial::Separator) {
      if (!useV2) m.legacySeparators.push_back(addTrackedMenuSeparator(app));
      continue;
    }
    if (row.initial == Initial::HideDiagnostics) {
      // Diagnostics is hidden only after its children were added under it, which is why this is a
      // row placed after them rather than the item's own initial state.
      m.menuDiagnostics.hide();
      continue;
    }
    systray::Item parent = parentItem(m, row.parent);
    const bool checkable = row.initial == Initial::Unchecked;
    systray::Item item;
    // A null parent item converts to false, so Top rows are added to the tray itself.
    if (parent)
      item = checkable ? parent.addSubItemCheckbox(row.title, row.tooltip, false)
                       : parent.addSubItem(row.title, row.tooltip);
    else
      item = checkable ? app.tray.addMenuItemCheckbox(row.title, row.tooltip, false)
                       : app.tray.addMenuItem(row.title, row.tooltip);
    // Stores the handle through the member pointer before the icon and state are applied; every
    // row that reaches here has a non-null handle.
    m.*row.handle = item;
    if (row.icon) setMenuItemIcon(item, row.icon);
    // Shown and Unchecked rows keep the default visible, enabled state; Disabled rows serve as
    // read-only labels, such as the status row and the Diagnostics headers.
    if (row.initial == Initial::Disabled) item.disable();
    if (row.initial == Initial::Hidden) item.hide();
  }
}

// A null handle returns at once; anything remove throws is swallowed, so the caller cannot tell
// success from failure.
void safeRemove(systray::Item item) {
  if (!item) return;
  try {
    item.remove();
  } catch (...) {
    // A second removal or a backend failure leaves nothing to undo.
  }
}

// With a parent, the separator is appended as that submenu's child; otherwise it goes at the
// tray's top level. It is disabled so it cannot be clicked, and its handle is returned for the
// caller to track and later hide or remove.
systray::Item addTrackedMenuSeparator(App& app, systray::Item parent) {
  systray::Item sep =
      parent ? parent.addSubItem(separatorTitle, "") : app.tray.addMenuItem(separatorTitle, "");
  sep.disable();
  return sep;
}

// The item handles are read without a lock, since they were written once while building. The hides
// run before stateMu is taken, and std::mutex is not recursive, so the caller must not already
// hold stateMu.
void hideAllLegacyMenu(App& app) {
  BuiltinMenu& m = app.menu;
  // Open Tickets and the cleaning agent are left to their own deciders (the ticket poller, the
  // visibility policy), so they can show next to the server-driven menu.
  for (systray::Item item :
       {m.menuAdmin, m.menuStatus, m.menuUpdate, m.menuReboot, m.menuDefer1h, m.menuDefer7pm,
        m.menuDeferTomorrow, m.menuRestartAgentNow, m.menuVPN, m.menuSync, m.menuRefresh, m.menuManager,
        m.menuSettings, m.menuRMM, m.menuDiagnostics, m.menuExit, m.menuAbout})
    item.hide();  // an item not made yet is a null handle, which ignores the call
  // Separators are hidden, not removed; the list is empty when the menu was built for the
  // server-driven menu.
  for (systray::Item sep : m.legacySeparators) sep.hide();
  std::lock_guard lock(app.stateMu);
  // The legacy dynamic items are removed rather than hidden, and the list is cleared under
  // stateMu, so a second call finds nothing to remove.
  for (const systray::Item& item : app.legacyDynamicItems) safeRemove(item);
  app.legacyDynamicItems.clear();
}

}  // namespace vt
