/*
 * Maps a clicked server-driven menu node to a tray handler. A table of action names is searched
 * first, and the first row whose action matches decides. Such a row opens the Agent Manager at its
 * section when one is set and the manager is installed; otherwise it runs its handler. Nodes whose
 * action is not in the table fall back on their kind: a "url" node is resolved against the server
 * and opened only as a web address, "ticket" opens the ticket form and "command" runs an approved
 * command. Any other kind does nothing.
 */
#include "wiring/menu_v2_dispatch.h"

#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "features/about/about.h"
#include "features/maintenance/maintenance.h"
#include "features/selfservice/help_request.h"
#include "features/selfservice/messenger.h"
#include "features/selfservice/rmm_actions.h"
#include "features/selfservice/security_actions.h"
#include "features/selfservice/ticket_form.h"
#include "features/selfservice/user_output.h"
#include "features/vpn/vpn_repair.h"
#include "features/vpn/vpn_toggle.h"
#include "services/admin_lock.h"
#include "services/agent_commands.h"
#include "services/app.h"
#include "services/config.h"
#include "services/desktop.h"
#include "services/server_post.h"

namespace vt {

namespace {

// Factories for table rows. Each captures a literal pointer and forwards it to the shared handler.
std::function<void(App&)> security(const char* action) {
  return [action](App& app) { doSecurityAction(app, action); };
}

std::function<void(App&)> command(const char* label, const char* cmd) {
  return [label, cmd](App& app) { runApprovedCommand(app, label, cmd); };
}

std::function<void(App&)> manager(const char* section) {
  return [section](App& app) { openAgentManager(app, section); };
}

// Opens the "logs" folder under the install directory.
void openLogsFolder(App& app) { openFile(app, joinPath(app.paths.installDir, "logs")); }

void quitTray(App& app) { app.tray.quit(); }

// One row per line, so that each feature replaces its own rows without touching the others.
std::vector<MenuV2Route> makeMenuV2Routes() {
  // "open_manager" and "manager.open" both open the manager's start page. Rows with a third field
  // give way to the Agent Manager section when it is installed.
  return {
      {"agent.sync_now", triggerSync},
      {"agent.force_refresh", forceRefresh},
      {"admin.unlock", handleAdminUnlock},
      {"tray.about", showAbout},
      {"tray.exit", quitTray},
      {"open_manager", manager("")},
      {"manager.open", manager("")},
      {"manager.logs", manager("logs")},
      {"manager.support", manager("support")},
      {"manager.services", manager("services")},
      {"manager.watchdog", manager("watchdog")},
      {"manager.diagnostics", manager("diagnostics")},
      {"diag.view_logs", openLogs, "logs"},
      {"diag.open_logs_folder", openLogsFolder, "logs"},
      {"diag.restart_agent", restartAgent, "services"},
      {"diag.support_bundle", buildSupportBundle, "support"},
      {"diag.force_checkin", triggerSync, "diagnostics"},
      {"diag.check_update", command("Agent Update", "__UPDATE__"), "diagnostics"},
      {"diag.run_inventory", command("Inventory", "__INVENTORY__"), "diagnostics"},
      {"diag.run_speedtest", command("Speedtest", "__SPEEDTEST__"), "diagnostics"},
      {"diag.reapply_policies", command("Apply Policies", "__APPLY_POLICIES__"), "diagnostics"},
      {"diag.connectivity_test", command("Connectivity Test", "__DIAGNOSTICS__"), "diagnostics"},
      {"vpn.toggle", triggerNetbirdToggle},
      {"vpn.bypass", [](App& app) { triggerNetbirdBypass(app); }},
      {"vpn.copy_ip", copyVPNIP},
      {"vpn.repair", triggerNetbirdRepair},
      {"rmm.dashboard", openDashboard},
      {"rmm.new_ticket", openTicketForm},
      {"rmm.chat", openMessenger},
      {"rmm.request_help", doRequestHelp},
      {"rmm.install_software", doInstallApp},
      {"rmm.backup_now", doBackupNow},
      {"roaming.sync_now", command("Sync Now", "__ROAMING_SYNC_ALL__")},
      {"security.posture", security("posture")},
      {"security.full_scan", security("full_scan")},
      {"security.quick_scan", security("quick_scan")},
      {"security.verify_protection", security("verify_protection")},
      {"security.ransomware_selftest", security("ransomware_selftest")},
  };
}

// The "ticket" fallback: the ticket form.
void openTicketFormFallback(App& app) { openTicketForm(app); }

}  // namespace

const std::vector<MenuV2Route>& menuV2Routes() {
  // Built once, on the first call.
  static const std::vector<MenuV2Route> routes = makeMenuV2Routes();
  return routes;
}

std::string menuV2NodeURL(App& app, const std::string& value) {
  if (!hasPrefix(value, "/")) return value;
  const std::string base = serverBaseURL(getConfig(app).serverURL);
  if (base.empty()) return value;
  return base + value;
}

void dispatchMenuV2With(App& app, const menuV2Node& node, const std::vector<MenuV2Route>& routes) {
  for (const MenuV2Route& r : routes) {
    // Compared byte for byte, with no case folding or trimming.
    if (node.action != r.action) continue;
    // The manager section wins over run whenever the Agent Manager is installed.
    if (r.managerSection && app.managerInstalled()) {
      openAgentManager(app, r.managerSection);
      return;
    }
    // A matching row returns here even when run is empty, so the kind fallback is skipped for
    // every action in the table.
    if (r.run) r.run(app);
    return;
  }
  if (node.kind == "url") {
    const std::string url = menuV2NodeURL(app, node.value);
    // Only web addresses reach "open": another scheme could start a program, and a value
    // starting with "-" would be read as an option.
    if (!isOpenableWebURL(url)) {
      // The logged address is cut to 200 bytes and quoted.
      logf("menu-v2: not opening %s: not an http(s) address", quoteQ(byteCut(url, 200)).c_str());
      return;
    }
    openURL(app, url);
  } else if (node.kind == "ticket") {
    openTicketFormFallback(app);
  } else if (node.kind == "command") {
    // The node's label and value are passed through as the command's label and command.
    runApprovedCommand(app, node.label, node.value);
  }
}

// Uses the built-in table.
void dispatchMenuV2(App& app, const menuV2Node& node) { dispatchMenuV2With(app, node, menuV2Routes()); }

}  // namespace vt
