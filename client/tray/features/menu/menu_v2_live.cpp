#include "features/menu/menu_v2_live.h"

#include "services/app.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "base/ticker.h"
#include "services/drive_status.h"
#include "services/menu_icons.h"
#include "features/menu/menu_v2_render.h"
#include "services/status.h"
#include "services/admin_lock.h"
#include "services/builtin_menu.h"

namespace vt {

namespace {

bool adminState(App& app) {
  std::lock_guard lock(app.stateMu);
  return adminUnlockedLocked(app);
}

void installPopover(App& app) {
  if (app.menuV2.hooks.installPopover) app.menuV2.hooks.installPopover(app);
}

}  // namespace

bool menuV2Qualifies(App& app, const menuV2Resp& reply) {
  if (reply.menuTree.empty()) return false;
  return reply.active || menuV2Enabled(app);
}

std::string menuV2Signature(App& app, const std::string& menuHash, bool unlocked) {
  std::string vpnHash;
  {
    std::lock_guard lock(app.stateMu);
    if (app.menuV2.hooks.vpnRowsHashLocked) vpnHash = app.menuV2.hooks.vpnRowsHashLocked(app);
  }
  const std::string drives = cloudDriveStateSig(app);
  std::string sig;
  sig.reserve(menuHash.size() + drives.size() + vpnHash.size() + 8);
  sig.append(menuHash)
      .append(":")
      .append(unlocked ? "true" : "false")
      .append(":")
      .append(drives)
      .append(":")
      .append(vpnHash);
  return sig;
}

namespace {

void drawMenuV2(App& app, const menuV2Resp& reply, bool unlocked) {
  std::lock_guard build(app.menuBuildMu);
  // The slow part first (the network list, photos: seconds each), while the old menu still
  // shows; then the old items give way to the new ones in one step that the screen shows at
  // once, so the menu is never shown twice over, nor empty. Right after activation the old menu
  // is the built-in one, which gives way in the same step.
  const MenuV2Prefetched fetched = prefetchMenuV2(app, reply.menuTree, unlocked);
  // The tray may have begun to exit meanwhile: nothing more is drawn.
  if (app.exitBegun()) return;
  systray::Batch step(&app.tray);
  if (app.menuV2Active.load() && !app.menuV2.builtinHidden) {
    hideAllLegacyMenu(app);
    app.menuV2.builtinHidden = true;
  }
  std::vector<systray::Item> old;
  {
    std::lock_guard lock(app.stateMu);
    old.swap(app.menuV2.items);
    app.menuV2.actionItems = std::make_shared<std::map<std::string, systray::Item>>();
  }
  for (const systray::Item& item : old) safeRemove(item);
  renderMenuV2Nodes(app, {}, reply.menuTree, unlocked, fetched);
  updateMenuV2Live(app);
}

}  // namespace

void rebuildMenuV2(App& app, const menuV2Resp& reply, bool unlocked) {
  try {
    drawMenuV2(app, reply, unlocked);
  } catch (...) {
    // A menu left half drawn is drawn again at the next tick, whatever its signature.
    std::lock_guard lock(app.stateMu);
    app.menuV2.lastSig.clear();
    throw;
  }
}

void requestMenuV2Rebuild(App& app) {
  if (!app.menuV2Active.load()) return;
  app.go([&app] {
    MenuV2Fetch got = fetchMenuV2(app, false);
    if (!got.ok()) return;
    rebuildMenuV2(app, *got.reply, adminState(app));
  });
}

void updateMenuV2Live(App& app) {
  AgentStatus status;
  std::shared_ptr<std::map<std::string, systray::Item>> items;
  {
    std::lock_guard lock(app.stateMu);
    status = app.lastStatus;
    items = app.menuV2.actionItems;
  }
  if (!items) return;
  auto find = [&](const char* action) {
    auto it = items->find(action);
    return it == items->end() ? systray::Item{} : it->second;
  };

  if (systray::Item admin = find("admin.unlock")) {
    if (adminState(app)) {
      admin.setTitle("Unlocked (" + adminRemaining(app) + ")");
      admin.setTooltip("Admin controls are unlocked. Click to lock now.");
      setMenuItemIconActive(admin, "lock-open", true);
    } else {
      admin.setTitle("Locked");
      admin.setTooltip("Admin controls are locked. Click to unlock.");
      setMenuItemIcon(admin, "lock");
    }
  }
  if (systray::Item agent = find("agent.status")) {
    const std::string state = status.EffectiveState();
    std::string version = status.EffectiveVersion();
    if (version.empty()) version = "?";
    agent.setTitle("Agent Info: " + state);
    agent.setTooltip("Vantor Agent v" + version + " — " + state);
  }
  if (systray::Item vpn = find("vpn.status")) vpn.setTitle(vpnStatusTitle(readNetbirdStatusFile(app)));
  if (systray::Item toggle = find("vpn.toggle")) {
    const bool on = vpnOnFromFile(app);
    toggle.setTitle(on ? "VPN On" : "VPN Off");
    if (on)
      toggle.check();
    else
      toggle.uncheck();
    setMenuItemIconActive(toggle, "vpn", on);
  }
  if (systray::Item transport = find("diag.transport"))
    transport.setTitle("Transport: " + (status.transport.empty() ? std::string("none") : status.transport));
}

void activateMenuV2AtStart(App& app, const menuV2Resp& reply) {
  // The rebuild hides the built-in entries once it has what it draws.
  app.menuV2Active.store(true);
  const bool unlocked = adminState(app);
  const std::string sig = menuV2Signature(app, reply.menuHash, unlocked);
  {
    std::lock_guard lock(app.stateMu);
    app.menuV2.lastSig = sig;
  }
  rebuildMenuV2(app, reply, unlocked);
  if (app.exitBegun()) return;
  installPopover(app);
  logf("menu-v2 active (server=%s): %d top-level items", reply.active ? "true" : "false",
       static_cast<int>(reply.menuTree.size()));
}

void menuV2Tick(App& app) {
  MenuV2Fetch got = fetchMenuV2(app, false);
  // The system may have ended the tray while the server took its time: nothing is switched,
  // drawn or logged any more.
  if (!got.ok() || app.exitBegun()) return;
  const menuV2Resp& reply = *got.reply;
  if (!app.menuV2Active.load()) {
    if (!menuV2Qualifies(app, reply)) return;
    bool expected = false;
    // The built-in entries stay until the rebuild below has fetched what it draws, then give
    // way to the server's in one step.
    if (app.menuV2Active.compare_exchange_strong(expected, true)) {
      installPopover(app);
      logf("menu-v2 live-flip: activated (server=%s, %d items)", reply.active ? "true" : "false",
           static_cast<int>(reply.menuTree.size()));
    }
  }
  const bool unlocked = adminState(app);
  const std::string sig = menuV2Signature(app, reply.menuHash, unlocked);
  bool changed;
  {
    std::lock_guard lock(app.stateMu);
    changed = sig != app.menuV2.lastSig;
    if (changed) app.menuV2.lastSig = sig;
  }
  // Both take stateMu themselves.
  if (changed)
    rebuildMenuV2(app, reply, unlocked);
  else
    updateMenuV2Live(app);
}

void menuV2Loop(App& app) {
  // Ticks missed while one ran long are dropped, not queued.
  runTicker(app.clock, app.stop, app.intervals.menuV2Loop, app.intervals.menuV2Loop, MissedTicks::OneAtOnce,
            [&app] {
              try {
                menuV2Tick(app);
              } catch (const std::exception& e) {
                logf("menu-v2: tick failed: %s", e.what());
              }
            });
}

}  // namespace vt
