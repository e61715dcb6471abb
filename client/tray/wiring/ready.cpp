#include "wiring/ready.h"

#include "base/log.h"
#include "base/ticker.h"
#include "features/about/about.h"
#include "features/clouddrive/drive_actions.h"
#include "features/clouddrive/menu_rows.h"
#include "features/clouddrive/popover_rows.h"
#include "features/clouddrive/transitions.h"
#include "features/health/tray_health.h"
#include "features/maintenance/maintenance.h"
#include "features/menu/legacy_menu.h"
#include "features/menu/menu_telemetry.h"
#include "features/menu/menu_v2.h"
#include "features/menu/menu_v2_live.h"
#include "features/menu/popover.h"
#include "features/menu/popover_rows.h"
#include "features/menu/profile_photo.h"
#include "features/peer/peer_server.h"
#include "features/reboot/reboot_policy.h"
#include "features/selfservice/messenger.h"
#include "features/selfservice/password_expiry.h"
#include "features/selfservice/ticket_form.h"
#include "features/selfservice/ticket_notifier.h"
#include "features/vpn/vpn_actions.h"
#include "features/vpn/vpn_networks.h"
#include "services/admin_lock.h"
#include "services/app.h"
#include "services/builtin_menu.h"
#include "services/config.h"
#include "services/status.h"
#include "services/status_icons.h"
#include "services/visibility.h"
#include "wiring/dispatcher.h"
#include "wiring/menu_v2_dispatch.h"

namespace vt {

void refreshTick(App& app) {
  refreshStatus(app);
  refreshRebootPolicy(app);
  loadTrayConfig(app);
  loadDynamicMenu(app);
  applyVisibilityPolicy(app);
  checkCloudDriveTransitions(app);
}

void wireMenuV2(App& app) {
  MenuV2Hooks& hooks = app.menuV2.hooks;
  hooks.vpnNetworksSection = prepareVPNNetworksSection;
  hooks.vpnRowsHashLocked = vpnNetworksMenuHashLocked;
  hooks.profilePhoto = profilePhotoPNG;
  hooks.cloudDrivesSection = addCloudDriveMenuSection;
  hooks.installPopover = installTrayPopoverIfEnabled;
  hooks.dispatch = dispatchMenuV2;
  app.vpn.requestMenuV2Rebuild = [&app] { requestMenuV2Rebuild(app); };
  app.vpn.clearMenuV2SignatureLocked = [&app] { app.menuV2.lastSig.clear(); };
  // After a drive change: both menus forget what they drew and are drawn again here, on the
  // refresh's task. The server-driven menu's new signature is stored before it is drawn, so the
  // menu loop's next tick finds it unchanged; should the fetch fail, the cleared signature makes
  // that tick draw it instead.
  app.cloudDrive.redrawMenus = [&app] {
    {
      std::lock_guard lock(app.stateMu);
      app.legacyMenu.lastMenuJSONHash.clear();
      app.menuV2.lastSig.clear();
    }
    loadDynamicMenu(app);
    if (!app.menuV2Active.load()) return;
    const MenuV2Fetch got = fetchMenuV2(app, false);
    if (!got.ok()) return;
    bool unlocked;
    {
      std::lock_guard lock(app.stateMu);
      unlocked = adminUnlockedLocked(app);
    }
    const std::string sig = menuV2Signature(app, got.reply->menuHash, unlocked);
    {
      std::lock_guard lock(app.stateMu);
      app.menuV2.lastSig = sig;
    }
    rebuildMenuV2(app, *got.reply, unlocked);
  };
}

// Connects the popover card with the features whose rows it shows.
static void wirePopover(App& app) {
  PopoverHooks& hooks = app.popover.hooks;
  hooks.cloudDrivesRows = [](App& a, int depth, bool unlocked, PopoverRowList& rows) {
    CloudDrivePopoverSink sink;
    sink.addHeader = [&rows](const std::string& label, const std::string& icon, int d) {
      rows.addHeader(label, icon, d);
    };
    sink.addItem = [&rows](const std::string& label, const std::string& icon, const std::string& control,
                           int d, bool enabled, bool active, bool checked, std::function<void()> action) {
      rows.addItem(label, icon, control, d, enabled, active, checked, std::move(action));
    };
    sink.addSeparator = [&rows] { rows.addSeparator(); };
    addCloudDrivePopoverRows(a, depth, unlocked, sink);
  };
  hooks.vpnNetworks = [](App& a) -> std::optional<std::vector<PopoverNetwork>> {
    const VPNNetworksResult res = fetchVPNNetworks(a);
    if (!res.ok()) return std::nullopt;
    std::vector<PopoverNetwork> out;
    for (const vpnNetwork& n : res.networks)
      out.push_back({vpnNetworkLabel(n).title, n.state, n.UIPhase, [&a, n] { vpnNetworkAction(a, n); }});
    return out;
  };
  hooks.openTicketCount = [](App& a) {
    return static_cast<int>(std::min<int64_t>(currentEndpointTicketOpenCount(a), INT32_MAX));
  };
  hooks.openEndpointTickets = openEndpointTickets;
}

void connectFeatures(App& app) {
  wireMenuV2(app);
  wirePopover(app);
  // Every status refresh ends with the tray's health report, still under stateMu.
  app.statusHooks.reportHealth = [](App& a, bool watchdogIncluded) {
    mergeTrayHealthIntoStatusAt(a, a.endpoints.agentBase + "/tray-health", a.paths.statusPath,
                                watchdogIncluded);
  };
  // Agent commands of the cloud drives: the long ones run on their own, the others redraw the rows.
  app.commandRoutes.longDriveAction = runCloudDriveActionAsync;
  app.commandRoutes.driveCommandDone = requestCloudDriveMenuRefresh;
  app.legacyMenu.openTicketForm = openTicketForm;
  app.about.joinedNetworkNames = joinedVPNNetworkNames;
}

void onReady(App& app) {
  connectFeatures(app);
  // The server pollers, should the system have refused them at the process start: once more now,
  // and with the loops below until they start.
  app.retryKeptStarts();
  app.tray.setIcon(statusIconPNG(StatusIcon::Grey));
  app.tray.setTooltip("Vantor Agent");
  loadConfig(app);

  // One fetch past the memory cache; the disk cache may answer when the server does not.
  const MenuV2Fetch first = fetchMenuV2(app, true);
  // The system may end the tray while this runs on its own task (the fetch alone may take 15 s):
  // once the exit has begun, what is left is not begun.
  if (app.exitBegun()) return;
  const bool useV2 = first.ok() && menuV2Qualifies(app, *first.reply);
  buildBuiltinMenu(app, useV2);
  // The ticket notifier may have learnt a count before the Open Tickets item existed.
  storeEndpointTicketMenuItem(app, app.menu.endpointTicketMenuItem);

  loadConfig(app);
  loadTrayConfig(app);
  refreshStatus(app);
  if (app.exitBegun()) return;

  if (useV2) activateMenuV2AtStart(app, *first.reply);
  // The server's menu may have waited long for its sections.
  if (app.exitBegun()) return;
  if (!app.menuV2Active.load()) loadDynamicMenu(app);

  // Every loop must run for the life of the tray: a start the system refuses is tried again, here,
  // every second or so, until it starts or the exit begins. Once the exit has begun none starts.
  app.goForLife([&app] { refreshLoop(app); });
  app.goForLife([&app] { trayWatchdogLoop(app, [&app] { restartAgent(app); }); });
  app.goForLife([&app] { adminLockWatcher(app); });
  app.goForLife([&app] { handleClicks(app); });
  app.goForLife([&app] { watchPwExpiry(app); });
  startMessengerNotifyLoop(app);  // already started (or kept) by the process start-up: does nothing
  app.goForLife([&app] { startTrayPopupWatcher(app); });
  app.goForLife([&app] { startPeerRecoveryServer(app); });
  app.goForLife([&app] { menuV2Loop(app); });
  app.goForLife([&app] { menuClickReporter(app); });
  if (!app.menuV2Active.load()) app.goForLife([&app] { vpnNetworksLoop(app); });
  app.startKeptTasks();
}

void refreshLoop(App& app) {
  // Ticks fall on a fixed grid from the start; a tick that overruns delays the next one, and at
  // most one missed tick is kept (the rest are dropped, not queued).
  runTicker(app.clock, app.stop, app.intervals.refresh, app.intervals.refresh, MissedTicks::OneAtOnce,
            [&app] {
              try {
                refreshTick(app);
              } catch (const std::exception& e) {
                logf("refresh tick failed: %s", e.what());
              } catch (...) {
                logLine("refresh tick failed");
              }
            });
}

void startTrayPopupWatcher(App&) {}

}  // namespace vt
