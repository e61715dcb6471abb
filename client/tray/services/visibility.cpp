/*
 * Brings the built-in tray menu in line with the tray config, the admin unlock flag and the VPN
 * status file. The shared fields are copied under app.stateMu, and all menu calls run after the
 * lock is dropped. The cleaner item is decided first, even while the server-driven menu is active.
 * Every other item is set only when that menu is off.
 */
#include "services/visibility.h"

#include "services/app.h"
#include "base/textfmt.h"
#include "services/menu_icons.h"
#include "services/admin_lock.h"

namespace vt {

namespace {

// Items that were never created are skipped.
void showIf(systray::Item item, bool shown) {
  if (!item) return;
  if (shown)
    item.show();
  else
    item.hide();
}

}  // namespace

void applyVisibilityPolicy(App& app) {
  bool unlocked = false;
  bool hideExitForUsers = false;
  bool hashConfigured = false;
  std::map<std::string, bool> switches;
  {
    // Copies only; no menu item is touched while stateMu is held.
    std::lock_guard lock(app.stateMu);
    unlocked = app.adminUnlocked;  // the flag alone: the watcher's relock brings the expiry in
    hideExitForUsers = app.trayConfig.hideExitForUsers;
    hashConfigured = !app.trayConfig.adminPasswordHash.empty();
    if (app.trayConfig.builtinVisibility) switches = *app.trayConfig.builtinVisibility;
  }
  // An absent map, an absent key and false all mean "show" for the hide_ keys.
  auto on = [&](const char* key) {
    auto it = switches.find(key);
    return it != switches.end() && it->second;
  };
  // The exit hide flag takes effect only when an admin password hash is configured.
  const bool exitHiddenByPolicy = hideExitForUsers && hashConfigured;
  BuiltinMenu& m = app.menu;

  // The cleaning agent is decided even beside the server-driven menu.
  const bool cleanerFound =
      app.resolveCleanerPath && !app.resolveCleanerPath(app.paths.installDir, "darwin").empty();
  // "show_" keys work the other way from "hide_" keys: the cleaner appears only with an explicit
  // true and a non-empty resolved path.
  showIf(m.menuCleaner, cleanerFound && on("show_mac_cleaning_agent"));

  // With the server-driven menu active, the built-in items below keep whatever state they already
  // had.
  if (app.menuV2Active.load()) return;

  showIf(m.menuSync, !on("hide_sync_now"));
  showIf(m.menuDashboard, !on("hide_dashboard"));
  showIf(m.menuNewTicket, !on("hide_new_ticket"));
  showIf(m.menuChat, !on("hide_chat_it"));
  showIf(m.menuRequestHelp, !on("hide_request_help"));
  showIf(m.menuInstallSoftware, !on("hide_install_app"));
  showIf(m.menuBackup, !on("hide_backup_now"));
  showIf(m.menuAbout, !on("hide_about"));

  if (m.menuAdmin) {
    if (unlocked) {
      // The title carries the remaining unlock time from adminRemaining.
      m.menuAdmin.setTitle("Unlocked (" + adminRemaining(app) + ")");
      m.menuAdmin.setTooltip("Admin controls are unlocked. Click to lock now.");
      setMenuItemIconActive(m.menuAdmin, "lock-open", true);
    } else {
      m.menuAdmin.setTitle("Locked");
      m.menuAdmin.setTooltip("Admin controls are locked. Click to unlock.");
      setMenuItemIcon(m.menuAdmin, "lock");
    }
  }

  // With the Agent Manager installed, diagnostics live there and the submenu never shows.
  const bool managerPresent = app.managerInstalled && app.managerInstalled();
  showIf(m.menuDiagnostics, unlocked && !managerPresent);

  const bool hideInfo = on("hide_info_panel");
  // All the machine-information rows share the one hide_info_panel switch.
  for (systray::Item* row : {&m.menuMachineHeader, &m.menuHost, &m.menuUser, &m.menuIP, &m.menuOS,
                             &m.menuAgentVersion, &m.menuServer, &m.menuLastCheckin})
    showIf(*row, !hideInfo);
  showIf(m.menuViewLogs, !on("hide_view_logs"));
  showIf(m.menuRestartAgent, !on("hide_restart"));

  const std::optional<TrayNetbirdStatus> vpn = readNetbirdStatusFile(app);
  const bool installed = vpn && vpn->installed;
  // An installed, connected but suspended VPN still shows "VPN Off".
  const bool vpnOn = installed && !vpn->suspended && vpn->connected;
  if (m.menuVPNToggle) {
    if (vpnOn) {
      m.menuVPNToggle.setTitle("VPN On");
      m.menuVPNToggle.check();
    } else {
      m.menuVPNToggle.setTitle("VPN Off");
      m.menuVPNToggle.uncheck();
    }
    setMenuItemIconActive(m.menuVPNToggle, "vpn", vpnOn);
    showIf(m.menuVPNToggle, installed);
  }
  if (m.menuVPNPause) {
    // The title offers "Resume" only for a suspension whose reason starts with "manual_bypass";
    // other suspensions still offer Pause.
    const bool ownPause = vpn && vpn->suspended && hasPrefix(vpn->suspendedReason, "manual_bypass");
    m.menuVPNPause.setTitle(ownPause ? "Resume VPN" : "Pause VPN (15 min)");
    showIf(m.menuVPNPause, installed && unlocked);
  }
  // This item depends only on a non-empty IP, not on the installed flag.
  showIf(m.menuVPNCopyIP, vpn && !vpn->netbirdIP.empty());

  // An unlocked admin always sees Exit, whatever the policy says.
  showIf(m.menuExit, unlocked || !exitHiddenByPolicy);
}

}  // namespace vt
