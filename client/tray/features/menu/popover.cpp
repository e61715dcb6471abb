/*
 * Builds the tray popover card from the server-driven menu tree and hands it to the native card.
 * An opening in showTrayPopover takes a generation number and runs a forced menu fetch and the
 * slow sections on a task of its own. If that takes longer than popoverCachedAfter, it first shows
 * rows built from the remembered tree and sections, then updates the card with the complete rows.
 * present refuses rows of a generation older than the last one published, so a slow opening cannot
 * overwrite a newer card. Rows come from buildTrayPopoverRows: the account row, the open tickets,
 * then walk over the tree, with dynamic sections supplied by hooks. popover.mu guards
 * publishedGeneration, actions and lastNetworks, and stateMu guards the cached menu and the admin
 * state.
 */
#include "features/menu/popover.h"

#include <condition_variable>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "features/menu/menu_telemetry.h"
#include "features/menu/menu_v2.h"
#include "features/menu/profile_photo.h"
#include "platform/native_bridge.h"
#include "services/admin_lock.h"
#include "services/app.h"
#include "services/desktop.h"
#include "services/dialogs.h"
#include "services/menu_icons.h"
#include "services/status.h"
#include "services/web_address.h"

namespace vt {

namespace {

// Reads the admin state under stateMu, for callers that do not hold it.
bool adminUnlockedNow(App& app) {
  std::lock_guard lock(app.stateMu);
  return adminUnlockedLocked(app);
}

// Appends the rows of nodes in tree order. A submenu becomes a header with its children one level
// deeper. unlocked is read once per opening, so every row of one opening judges admin nodes
// against the same state.
void walk(App& app, const std::vector<menuV2Node>& nodes, int depth, bool unlocked, bool skipProfile,
          PopoverSections sections, PopoverRowList& rows) {
  for (const menuV2Node& node : nodes) {
    // The profile node is already shown as the account row at the top, so it is skipped wherever
    // it sits in the tree.
    if (skipProfile && node.key == kProfileNodeKey) continue;
    // Admin-only nodes are hidden while locked. The click action checks again, because the lock
    // can change while the card is open.
    if (node.requireAdmin && !unlocked) continue;
    if (node.kind == "separator") {
      // addSeparator ignores a separator at the start or right after another one, so hidden nodes
      // do not leave doubled separators behind.
      rows.addSeparator();
      continue;
    }
    if (node.kind == "dynamic_section") {
      buildTrayPopoverDynamicRows(app, node.action, depth, unlocked, rows, sections);
      continue;
    }
    // st holds the live label and state for the VPN, admin and agent lines, and the node's own
    // fields for every other node.
    const PopoverNodeState st = trayPopoverNodeState(app, node);
    if (node.kind == "submenu") {
      rows.addHeader(st.label, st.icon, depth);
      walk(app, node.children, depth + 1, unlocked, skipProfile, sections, rows);
    } else if (node.kind == "info") {
      trayPopoverRow r;
      r.role = "item";
      r.label = st.label;
      r.icon = st.icon;
      r.control = st.control;
      r.active = st.active;
      r.checked = st.checked;
      r.depth = depth;
      rows.addRow(std::move(r), nullptr);
    } else {
      // node is captured by copy, so the action does not depend on the reply the tree came from.
      // addItem drops the action when the row is not enabled.
      rows.addItem(st.label, st.icon, st.control, depth, st.enabled, st.active, st.checked, [&app, node] {
        // The admin check and then the confirmation run at click time. A refusal at either one
        // stops before the click is recorded or dispatched.
        if (node.requireAdmin && !adminCheckOrWarn(app)) return;
        if (!node.confirm.empty() && !confirmDialog(app, "Vantor Agent", node.confirm)) return;
        recordMenuClick(app, node);
        // dispatch is an optional hook; without it the click is only recorded.
        if (app.menuV2.hooks.dispatch) app.menuV2.hooks.dispatch(app, node);
      });
    }
  }
}

// Hands the rows of opening gen to the card, unless a later opening has done so already. True
// when the card got them.
bool present(App& app, PopoverRowList list, uint64_t gen, bool update) {
  // An empty list would open a blank card, so nothing is published.
  if (list.rows.empty()) return false;
  std::string text;
  try {
    text = trayPopoverRowsJSON(list.rows);
  } catch (const std::exception& e) {
    logf("appkit-popover: marshal rows: %s", logText(e.what()).c_str());
    return false;
  }
  std::lock_guard lock(app.popover.mu);
  // An equal generation passes, so the early rows and the complete rows of one opening both
  // publish. For example, if opening 5 shows early, opening 6 publishes, and then 5's complete
  // rows arrive, 5 < 6 drops them.
  if (gen < app.popover.publishedGeneration) return false;
  app.popover.publishedGeneration = gen;
  // The action map is replaced under the same lock as the generation, so the ids in the map match
  // the rows just posted.
  app.popover.actions = std::move(list.actions);
  // Both calls only post to the GUI thread, so the map and the card change in the same order.
  if (update) {
    vt_tray_update_popover(&app, text.c_str());
  } else {
    vt_tray_show_popover(&app, text.c_str());
  }
  return true;
}

// A reply counts only with a non-empty tree, and only when the server marks it active or menu v2
// is switched on locally.
bool usable(App& app, const MenuV2Reply& reply) {
  return reply && !reply->menuTree.empty() && (reply->active || menuV2Enabled(app));
}

}  // namespace

bool trayPopoverEnabled(App& app) {
  // The value is trimmed and lowercased, so " ON " counts as on. Any other value, including an
  // unset variable, falls through to the marker file.
  const std::string v = toLower(trimSpace(app.env.get("VT_TRAY_APPKIT_POPOVER")));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return pathExists(joinPath(app.paths.installDir, "appkit_popover.enabled"));
}

void installTrayPopoverIfEnabled(App& app) {
  if (!trayPopoverEnabled(app)) return;
  {
    // The installed flag under the mutex turns a second call into a no-op, so the click handler is
    // set once.
    std::lock_guard lock(app.popover.mu);
    if (app.popover.installed) return;
    app.popover.installed = true;
  }
  // The click handler passes the opening to app.go rather than running it in the callback, because
  // an opening waits on the menu fetch.
  app.tray.setOnLeftClick([&app] { app.go([&app] { showTrayPopover(app); }); });
  logLine("appkit-popover: installed macOS tray tap renderer");
}

void showTrayPopover(App& app) {
  // Without an active menu v2 nothing opens and no generation is used up.
  if (!app.menuV2Active.load()) return;
  // fetch_add returns the previous value, so the first opening gets 1. generation counts openings
  // started, while publishedGeneration records the newest one handed over.
  const uint64_t gen = app.popover.generation.fetch_add(1) + 1;

  // The forced fetch and the rows of the sections that ask the server (the customer networks,
  // the photo) run on a task of their own: when any of it is slow, the card opens at once with
  // what is at hand (the menu's answer if it came, else the tree in memory, with the sections
  // as last fetched) and is updated when the rows are complete.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    MenuV2Reply menu;  // the forced fetch's usable answer, once it came
    bool done = false;
    std::string error;
    std::optional<PopoverRowList> rows;  // complete; none when the answer was not usable
  };
  // The task holds its own reference to the slot, so the slot lives as long as either side uses
  // it.
  auto slot = std::make_shared<Slot>();
  auto answer = [&app, slot] {
    MenuV2Fetch f = fetchMenuV2(app, true);
    const bool ok = usable(app, f.reply);
    if (ok) {
      std::lock_guard lock(slot->mu);
      // The usable reply is stored before the rows are built. An opener that times out can then
      // show this fresh tree instead of the cached one.
      slot->menu = f.reply;
    }
    std::optional<PopoverRowList> rows;
    // Rows are built outside the lock because the Fetch sections reach the server. The lock is
    // taken only to hand the results over.
    if (ok) rows.emplace(buildTrayPopoverRows(app, *f.reply, adminUnlockedNow(app), PopoverSections::Fetch));
    std::lock_guard lock(slot->mu);
    if (rows) slot->rows.emplace(std::move(*rows));
    // The error is stored whether or not the reply was usable; it is logged only when no rows
    // came.
    slot->error = std::move(f.error);
    slot->done = true;
    slot->cv.notify_all();
  };
  // Without a task of its own the answer is awaited here, and the card opens once it is complete.
  if (!app.go(answer)) answer();
  bool shownEarly = false;
  std::unique_lock lock(slot->mu);
  // With a predicate, wait_for returns false only when the timeout passed and done is still false,
  // which is the slow path.
  if (!slot->cv.wait_for(lock, app.intervals.popoverCachedAfter, [&] { return slot->done; })) {
    MenuV2Reply tree = slot->menu;
    // The lock is released while the early card is built, because the task needs the mutex to
    // finish.
    lock.unlock();
    if (!tree) {
      std::lock_guard state(app.stateMu);
      // Without a fresh answer, the tree held in memory is read under stateMu.
      tree = app.menuV2.cache;
    }
    // The early card uses Remembered sections so it does not wait on the server. shownEarly
    // records whether present accepted it.
    if (usable(app, tree))
      shownEarly =
          present(app, buildTrayPopoverRows(app, *tree, adminUnlockedNow(app), PopoverSections::Remembered),
                  gen, false);
    lock.lock();
    // Waits without limit for the task, whose complete rows replace the early card.
    slot->cv.wait(lock, [&] { return slot->done; });
  }
  // No rows means the forced answer was not usable; an early card stays as it was shown.
  if (!slot->rows) {
    logf("appkit-popover: menu unavailable: %s",
         slot->error.empty() ? "<nil>" : logText(slot->error).c_str());
    return;
  }
  PopoverRowList rows = std::move(*slot->rows);
  lock.unlock();
  // Sends an update when the early card was published, and a show otherwise. If a newer opening
  // published in the meantime, present drops these rows.
  present(app, std::move(rows), gen, shownEarly);
}

// Searches depth first and returns a pointer into nodes, which is valid only while that tree
// lives.
const menuV2Node* findTrayProfileNode(const std::vector<menuV2Node>& nodes) {
  for (const menuV2Node& n : nodes) {
    if (n.key == kProfileNodeKey) return &n;
    if (const menuV2Node* found = findTrayProfileNode(n.children)) return found;
  }
  return nullptr;
}

// Starts from the node's own fields, then overrides them for four actions with state read at call
// time.
PopoverNodeState trayPopoverNodeState(App& app, const menuV2Node& node) {
  PopoverNodeState s;
  s.label = trimSpace(node.label);
  s.checked = node.checked;
  s.control = node.control;
  s.icon = menuIconKeyForV2(node);
  if (node.action == "vpn.status") {
    s.label = vpnStatusTitle(readNetbirdStatusFile(app));
    s.enabled = false;
    s.active = false;
  } else if (node.action == "vpn.toggle") {
    const auto nb = readNetbirdStatusFile(app);
    // The VPN counts as on only when the status file is read and shows installed, not suspended
    // and connected. A missing status reads as off.
    const bool on = nb && nb->installed && !nb->suspended && nb->connected;
    s.label = on ? "VPN On" : "VPN Off";
    s.active = on;
    s.checked = on;
    s.control = "switch";
    s.icon = "vpn";
  } else if (node.action == "admin.unlock") {
    const bool unlocked = adminUnlockedNow(app);
    // Unlocked shows the remaining time in parentheses after "Unlocked", and the lock-open icon.
    s.label = unlocked ? "Unlocked (" + adminRemaining(app) + ")" : "Locked";
    s.active = unlocked;
    s.icon = unlocked ? "lock-open" : "lock";
  } else if (node.action == "agent.status") {
    AgentStatus st;
    {
      std::lock_guard lock(app.stateMu);
      // The status is copied under stateMu so that EffectiveState runs without the lock.
      st = app.lastStatus;
    }
    s.label = "Agent Info: " + st.EffectiveState();
    s.enabled = false;
    s.active = false;
  }
  // A blank label with no override falls back to the node key, so no row is left without a label.
  if (s.label.empty()) s.label = node.key;
  return s;
}

PopoverRowList buildTrayPopoverRows(App& app, const menuV2Resp& menu, bool unlocked,
                                    PopoverSections sections) {
  // Row ids are drawn from actionSeq, which is shared across openings. An id clicked on an older
  // card is therefore not in the newer map, and the click does nothing.
  PopoverRowList list(app.popover.actionSeq);
  const menuV2Node* profile = findTrayProfileNode(menu.menuTree);
  // A profile node whose label is blank gets no account row. walk still skips it, because
  // skipProfile depends only on the node being found.
  if (profile && !trimSpace(profile->label).empty()) {
    trayPopoverRow r;
    r.role = "account";
    r.label = profile->label;
    r.subtitle = profile->subtitle;
    // Fetch may download the photo, while Remembered reads only the cache. No picture gives an
    // empty string, and the JSON then leaves image_data out.
    r.imageData = sections == PopoverSections::Fetch
                      ? profilePhotoDataURL(app, profile->profilePhotoURL, profile->profilePhotoHash)
                      : cachedProfilePhotoDataURL(app, profile->profilePhotoURL, profile->profilePhotoHash);
    PopoverAction action;
    if (!trimSpace(profile->value).empty()) {
      r.enabled = true;
      // The trimmed value is captured when the rows are built.
      action = [&app, value = trimSpace(profile->value)] {
        // Only a web address: the value comes from the server and must never name a local file.
        if (isWebAddress(value)) {
          openURL(app, value);
        } else {
          logf("appkit-popover: not opening %s: not an http(s) address", quoteQ(value).c_str());
        }
      };
    }
    list.addRow(std::move(r), std::move(action));
    list.addSeparator();
  }
  const PopoverHooks& hooks = app.popover.hooks;
  // openTicketCount is optional; a missing hook or a count of zero or less adds nothing.
  if (const int n = hooks.openTicketCount ? hooks.openTicketCount(app) : 0; n > 0) {
    list.addItem(openTicketsLabel(n), "ticket", "", 0, true, false, false, [&app] {
      if (app.popover.hooks.openEndpointTickets) app.popover.hooks.openEndpointTickets(app);
    });
    list.addSeparator();
  }
  walk(app, menu.menuTree, 0, unlocked, profile != nullptr, sections, list);
  // Removes separators left at the end, for example when the last nodes were hidden.
  list.trimTrailingSeparators();
  return list;
}

void addTrayPopoverNetworkRows(PopoverRowList& rows, int depth, const std::vector<PopoverNetwork>& networks) {
  if (networks.empty()) return;
  rows.addHeader("Networks", "vpn", depth);
  for (const PopoverNetwork& n : networks) {
    // A network is active only when connected with no phase under way. checked also holds while
    // connecting, so the switch shows the target state.
    const bool active = n.uiPhase.empty() && n.state == "connected";
    // Rows that are pending or changing phase are disabled, so addItem gives them no action.
    const bool enabled = n.state != "pending" && n.uiPhase != "connecting" && n.uiPhase != "disconnecting";
    const bool checked = active || n.uiPhase == "connecting";
    rows.addItem(n.label, "vpn", "", depth + 1, enabled, active, checked, n.action);
  }
}

void buildTrayPopoverDynamicRows(App& app, const std::string& action, int depth, bool adminUnlocked,
                                 PopoverRowList& rows, PopoverSections sections) {
  const PopoverHooks& hooks = app.popover.hooks;
  // An action other than these two adds nothing.
  if (action == "cloud_drives") {
    if (hooks.cloudDrivesRows) hooks.cloudDrivesRows(app, depth, adminUnlocked, rows);
  } else if (action == "vpn.networks") {
    if (!hooks.vpnNetworks) return;
    std::optional<std::vector<PopoverNetwork>> networks;
    if (sections == PopoverSections::Fetch) {
      networks = hooks.vpnNetworks(app);
      // A failed fetch keeps the list before it for the next quick card.
      if (networks) {
        std::lock_guard lock(app.popover.mu);
        app.popover.lastNetworks = networks;
      }
    } else {
      std::lock_guard lock(app.popover.mu);
      // Remembered reads the last successful list, which is nullopt before the first fetch
      // succeeds.
      networks = app.popover.lastNetworks;
    }
    // A fetch error or an empty list leaves the section out.
    if (networks) addTrayPopoverNetworkRows(rows, depth, *networks);
  }
}

}  // namespace vt
