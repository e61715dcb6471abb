/*
 * Routes clicks on the built-in tray menu. A static table pairs each built-in item, by member
 * pointer into the menu, with its action, an admin-only flag and an exit flag. serveClicks loops
 * until a stop or tray quit. On each turn it gathers the live items, waits for a click on any of
 * them and applies the admin check. It then either quits the tray or starts the action on a task
 * of its own, so the loop is back to waiting at once.
 */
#include "wiring/dispatcher.h"

#include "features/about/about.h"
#include "features/clouddrive/settings.h"
#include "features/maintenance/maintenance.h"
#include "features/reboot/reboot_policy.h"
#include "features/selfservice/help_request.h"
#include "features/selfservice/messenger.h"
#include "features/selfservice/password_expiry.h"
#include "features/selfservice/rmm_actions.h"
#include "features/selfservice/ticket_form.h"
#include "features/selfservice/ticket_notifier.h"
#include "features/vpn/vpn_repair.h"
#include "features/vpn/vpn_toggle.h"
#include "services/admin_lock.h"
#include "services/agent_commands.h"
#include "services/app.h"
#include "services/tray_log.h"

namespace vt {

namespace {

using M = BuiltinMenu;

// Every built-in item with its action, in menu order; Exit Tray has none, the dispatcher ends the
// loop itself.
std::vector<ClickRoute> makeClickRoutes() {
  // Builds an action that runs one approved agent command. It captures only the two pointers,
  // which point to string literals here, so they stay valid as long as the static table does.
  auto command = [](const char* label, const char* cmd) {
    return [label, cmd](App& app) { runApprovedCommand(app, label, cmd); };
  };
  // Each row is the item, adminOnly, the action, then exit. Several items share a handler, for
  // example triggerSync is reached from three of them.
  return {
      {&M::menuAdmin, false, handleAdminUnlock},
      {&M::menuUpdate, false, triggerSync},
      {&M::menuReboot, false, handleRebootNeeded},
      {&M::menuDefer1h, false, [](App& app) { handleRebootDefer(app, 0); }},
      {&M::menuDefer7pm, false, [](App& app) { handleRebootDefer(app, 1); }},
      {&M::menuDeferTomorrow, false, [](App& app) { handleRebootDefer(app, 2); }},
      {&M::menuRestartAgentNow, false, restartAgent},
      {&M::endpointTicketMenuItem, false, openEndpointTickets},
      {&M::menuManager, false, [](App& app) { openAgentManager(app, ""); }},
      {&M::menuVPNToggle, false, triggerNetbirdToggle},
      {&M::menuVPNCopyIP, false, copyVPNIP},
      {&M::menuVPNRepair, false, triggerNetbirdRepair},
      {&M::menuVPNPause, true, triggerNetbirdBypassFromMenu},
      {&M::menuSync, false, triggerSync},
      {&M::menuRefresh, false, forceRefresh},
      {&M::menuSettings, false, openAgentSettings},
      {&M::menuCleaner, false, openCleaningAgent},
      {&M::menuDashboard, false, openDashboard},
      {&M::menuNewTicket, false, openTicketForm},
      {&M::menuChat, false, openMessenger},
      {&M::menuRequestHelp, false, doRequestHelp},
      {&M::menuInstallSoftware, false, doInstallApp},
      {&M::menuBackup, false, doBackupNow},
      {&M::changePasswordMenuItem, false, doChangePassword},
      {&M::menuFixRemoteAccess, false, doFixRemoteAccess},
      {&M::menuViewLogs, true, openLogs},
      {&M::menuOpenLogsFolder, true, openTrayLogs},
      {&M::menuRestartAgent, true, restartAgent},
      {&M::menuConnTest, true, command("Connectivity Test", "__DIAGNOSTICS__")},
      {&M::menuForceCheckin, true, triggerSync},
      {&M::menuInventory, true, command("Inventory", "__INVENTORY__")},
      {&M::menuCheckUpdate, true, command("Agent Update", "__UPDATE__")},
      {&M::menuSpeedtest, true, command("Speedtest", "__SPEEDTEST__")},
      {&M::menuReapplyPolicies, true, command("Apply Policies", "__APPLY_POLICIES__")},
      {&M::menuSupportBundle, true, buildSupportBundle},
      {&M::menuExit, true, {}, true},
      {&M::menuAbout, false, showAbout},
  };
}

// True once either the context stop or the tray quit has been requested. It is checked before each
// wait and again when a queue reports closed.
bool stopping(App& app) { return app.stop.stopRequested() || app.tray.quitRequested(); }

}  // namespace

const std::vector<ClickRoute>& builtinClickRoutes() {
  // Built on the first call only. C++ makes this static's initialization happen once even when
  // callers race.
  static const std::vector<ClickRoute> routes = makeClickRoutes();
  return routes;
}

// items and served are parallel lists: served[i] is the route of items[i], so the index waitAny
// returns leads back to its route.
void serveClicks(App& app, const std::vector<ClickRoute>& routes) {
  std::vector<systray::Item> items;
  std::vector<const ClickRoute*> served;
  while (!stopping(app)) {
    // The handles are read afresh for every wait.
    items.clear();
    served.clear();
    for (const ClickRoute& r : routes) {
      // A row with no item, or with neither an action nor exit, is never listened to.
      if (!r.item || (!r.action && !r.exit)) continue;
      systray::Item item = app.menu.*(r.item);
      // Items that were never created or have been removed are left out of this wait.
      if (!item || item.removed()) continue;
      items.push_back(item);
      served.push_back(&r);
    }
    // With no live item left there is nothing to wait on, so the dispatcher ends.
    if (items.empty()) return;

    const systray::AnyClick click = systray::waitAny(items);
    // A timeout only rebuilds the list, which lets a stop requested meanwhile be noticed.
    if (click.status == systray::WaitStatus::TimedOut) continue;
    if (click.status == systray::WaitStatus::Closed) {
      // Quitting closes every queue. A removed item's queue is closed too: serve the others.
      if (stopping(app) || click.index >= items.size() || !items[click.index].removed()) return;
      continue;
    }
    // Points into routes, so the table must outlive the loop.
    const ClickRoute& route = *served[click.index];
    // The check runs here, on the dispatcher's task; it warns by itself when locked.
    if (route.adminOnly && !adminCheckOrWarn(app)) continue;
    if (route.exit) {
      app.tray.quit();
      return;
    }
    // The action is copied into the closure and runs apart from the dispatcher, so a slow action
    // never holds up the next click. The App must outlive these tasks.
    app.go([&app, action = route.action] { action(app); });
  }
}

void handleClicks(App& app) { serveClicks(app, builtinClickRoutes()); }

}  // namespace vt
