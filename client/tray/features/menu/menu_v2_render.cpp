/*
 * Draws the server-driven menu tree into the tray in two passes. First, prefetchMenuV2 walks the
 * nodes the drawing will keep, skipping admin-only nodes while locked and skipping separators, and
 * gathers the profile photos and one VPN network row builder. Then renderMenuV2Nodes creates the
 * items with no network work left. Under stateMu, top-level items go into app.menuV2.items so the
 * next rebuild can remove them, and each item with an action goes into actionItems for the live
 * updates. Both passes stop at kMenuV2MaxDepth.
 */
#include "features/menu/menu_v2_render.h"

#include "features/menu/menu_telemetry.h"
#include "services/admin_lock.h"
#include "services/app.h"
#include "services/builtin_menu.h"
#include "services/dialogs.h"
#include "services/menu_icons.h"
#include "services/status.h"

namespace vt {

namespace {

// Each click runs on a task of its own, with the node as drawn; a click that comes while it
// runs is dropped. Removing the item (the next rebuild) ends its handling.
void serveClicks(App& app, systray::Item item, menuV2Node node) {
  // The lambda owns its own copy of the node, so the handler does not depend on the reply that
  // drew it; a click after stop is requested does nothing.
  item.serve([&app, node = std::move(node)] {
    if (!app.stop.stopRequested()) handleMenuV2Click(app, node);
  });
}

systray::Item addItem(App& app, systray::Item parent, const menuV2Node& n, bool checkable, bool checked) {
  // A null parent means the top level of the tray menu; the caller asks for a checkbox item for
  // checkbox nodes and switch controls.
  if (parent)
    return checkable ? parent.addSubItemCheckbox(n.label, n.tooltip, checked)
                     : parent.addSubItem(n.label, n.tooltip);
  return checkable ? app.tray.addMenuItemCheckbox(n.label, n.tooltip, checked)
                   : app.tray.addMenuItem(n.label, n.tooltip);
}

}  // namespace

bool vpnOnFromFile(App& app) {
  auto nb = readNetbirdStatusFile(app);
  return nb && nb->installed && !nb->suspended && nb->connected;
}

bool handleMenuV2Click(App& app, const menuV2Node& node) {
  // Either check can end the click: a locked admin-only node or a declined confirmation returns
  // false before anything is counted or dispatched, and an empty confirm text skips the dialog.
  if (node.requireAdmin && !adminCheckOrWarn(app)) return false;
  if (!node.confirm.empty() && !confirmDialog(app, "Vantor Agent", node.confirm)) return false;
  recordMenuClick(app, node);
  if (app.menuV2.hooks.dispatch) app.menuV2.hooks.dispatch(app, node);
  return true;
}

namespace {

void prefetch(App& app, const std::vector<menuV2Node>& nodes, bool unlocked, int depth, MenuV2Prefetched& out,
              bool& networksAsked) {
  if (depth >= kMenuV2MaxDepth) return;
  const MenuV2Hooks& hooks = app.menuV2.hooks;
  for (const menuV2Node& n : nodes) {
    // The same choices as the drawing below: only what will be drawn is fetched.
    if (n.requireAdmin && !unlocked) continue;
    if (n.kind == "separator") continue;
    // The toggle is left out even with the profile key, as in the drawing, where the toggle branch
    // comes first and gets an icon instead of a photo.
    if (n.action != "vpn.toggle" && n.key == kProfileNodeKey && hooks.profilePhoto) {
      auto key = std::make_pair(n.profilePhotoURL, n.profilePhotoHash);
      // Photos are keyed by address and digest, so nodes sharing a pair cost one request; a failed
      // fetch stores nothing, and the next node with that pair asks again.
      if (!out.photos.count(key)) {
        if (auto png = hooks.profilePhoto(app, n.profilePhotoURL, n.profilePhotoHash))
          out.photos.emplace(std::move(key), std::move(*png));
      }
    }
    if (n.kind == "submenu") {
      prefetch(app, n.children, unlocked, depth + 1, out, networksAsked);
    } else if (n.kind == "dynamic_section" && n.action == "vpn.networks" && !networksAsked &&
               hooks.vpnNetworksSection) {
      networksAsked = true;  // one list serves every such section
      out.vpnRows = hooks.vpnNetworksSection(app);
    }
  }
}

}  // namespace

MenuV2Prefetched prefetchMenuV2(App& app, const std::vector<menuV2Node>& nodes, bool unlocked) {
  MenuV2Prefetched out;
  bool networksAsked = false;
  prefetch(app, nodes, unlocked, 0, out, networksAsked);
  return out;
}

void renderMenuV2Nodes(App& app, systray::Item parent, const std::vector<menuV2Node>& nodes, bool unlocked,
                       const MenuV2Prefetched& fetched, int depth) {
  // The fetch refuses deeper trees; this only keeps the recursion bounded whatever the caller.
  if (depth >= kMenuV2MaxDepth) return;
  const bool top = !parent;
  for (const menuV2Node& n : nodes) {
    if (n.requireAdmin && !unlocked) continue;
    if (n.kind == "separator") {
      // Top-level separators are recorded like items so the rebuild removes them too; nested ones
      // go with their parent item.
      systray::Item sep = addTrackedMenuSeparator(app, parent);
      if (top) {
        std::lock_guard lock(app.stateMu);
        app.menuV2.items.push_back(sep);
      }
      continue;
    }
    const bool isToggle = n.action == "vpn.toggle";
    // The toggle's check mark comes from netbird_status.json, not from the node, and the file is
    // read again for the icon.
    const bool checked = isToggle ? vpnOnFromFile(app) : n.checked;
    systray::Item item = addItem(app, parent, n, n.checkbox || n.control == "switch", checked);

    if (isToggle) {
      setMenuItemIconActive(item, menuIconKeyForV2(n), vpnOnFromFile(app));
    } else if (n.key == kProfileNodeKey) {
      // A colour picture; without one the item has no icon.
      auto photo = fetched.photos.find({n.profilePhotoURL, n.profilePhotoHash});
      if (photo != fetched.photos.end()) item.setIcon(photo->second);
    } else {
      setMenuItemIcon(item, menuIconKeyForV2(n));
    }

    {
      std::lock_guard lock(app.stateMu);
      if (top) app.menuV2.items.push_back(item);
      if (!n.action.empty()) {
        // Each later node with the same action overwrites the map entry, so the live updates reach
        // only the last such item drawn.
        if (!app.menuV2.actionItems)
          app.menuV2.actionItems = std::make_shared<std::map<std::string, systray::Item>>();
        (*app.menuV2.actionItems)[n.action] = item;
      }
    }

    // Info, submenu and section items get no click handler; every other kind is served.
    if (n.kind == "info") {
      item.disable();
    } else if (n.kind == "submenu") {
      renderMenuV2Nodes(app, item, n.children, unlocked, fetched, depth + 1);
    } else if (n.kind == "dynamic_section") {
      renderMenuV2Dynamic(app, item, n.action, unlocked, fetched);
    } else {
      serveClicks(app, item, n);
    }
  }
}

void renderMenuV2Dynamic(App& app, systray::Item sectionItem, const std::string& section, bool unlocked,
                         const MenuV2Prefetched& fetched) {
  const MenuV2Hooks& hooks = app.menuV2.hooks;
  if (section == "vpn.networks") {
    // An empty function, meaning no hook or no such section reached by the prefetch, adds no rows.
    if (fetched.vpnRows) fetched.vpnRows(sectionItem);
  } else if (section == "cloud_drives") {
    // The rows hang below the section item, which goes with the next rebuild: nothing to record.
    if (hooks.cloudDrivesSection) hooks.cloudDrivesSection(app, sectionItem, unlocked, [](systray::Item) {});
  }
}

}  // namespace vt
