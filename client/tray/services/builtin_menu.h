// The built-in menu: its item handles, separators and the helpers that other menus share.
#pragma once

#include <vector>

#include "systray/tray.h"

namespace vt {

struct App;

// One handle per built-in item. Written once while the menu is built (before the click
// dispatcher starts) and read without a lock afterwards; endpointTicketMenuItem alone is
// stored under endpointTicketMu.
struct BuiltinMenu {
  systray::Item menuAdmin;
  systray::Item menuStatus;
  systray::Item menuUpdate;
  systray::Item menuReboot;
  systray::Item menuDefer1h;
  systray::Item menuDefer7pm;
  systray::Item menuDeferTomorrow;
  systray::Item menuRestartAgentNow;
  systray::Item endpointTicketMenuItem;
  systray::Item menuManager;
  systray::Item menuVPN;
  systray::Item menuVPNStatus;
  systray::Item menuVPNToggle;
  systray::Item menuVPNCopyIP;
  systray::Item menuVPNRepair;
  systray::Item menuVPNPause;
  systray::Item menuSync;
  systray::Item menuRefresh;
  systray::Item menuSettings;
  systray::Item menuRMM;
  systray::Item menuCleaner;
  systray::Item menuDashboard;
  systray::Item menuNewTicket;
  systray::Item menuChat;
  systray::Item menuRequestHelp;
  systray::Item menuInstallSoftware;
  systray::Item menuBackup;
  systray::Item changePasswordMenuItem;
  systray::Item menuFixRemoteAccess;
  systray::Item menuDiagnostics;
  systray::Item menuMachineHeader;
  systray::Item menuHost;
  systray::Item menuUser;
  systray::Item menuIP;
  systray::Item menuOS;
  systray::Item menuAgentVersion;
  systray::Item menuServer;
  systray::Item menuLastCheckin;
  systray::Item menuLogsHeader;
  systray::Item menuViewLogs;
  systray::Item menuOpenLogsFolder;
  systray::Item menuRestartAgent;
  systray::Item menuConnectivityHeader;
  systray::Item menuTransport;
  systray::Item menuConnTest;
  systray::Item menuForceCheckin;
  systray::Item menuTasksHeader;
  systray::Item menuInventory;
  systray::Item menuCheckUpdate;
  systray::Item menuSpeedtest;
  systray::Item menuReapplyPolicies;
  systray::Item menuSupportHeader;
  systray::Item menuSupportBundle;
  systray::Item menuExit;
  systray::Item menuAbout;
  std::vector<systray::Item> legacySeparators;
};

// Builds every built-in item in creation order; separators only when useV2 is false.
void buildBuiltinMenu(App& app, bool useV2);
// Removes an item (and its children); nothing for an absent item; failures ignored.
void safeRemove(systray::Item item);
// A disabled "────────" item at the top level (no parent) or as the parent's last child.
systray::Item addTrackedMenuSeparator(App& app, systray::Item parent = {});
// Hides the built-in items when the server-driven menu takes over.
void hideAllLegacyMenu(App& app);

}  // namespace vt
