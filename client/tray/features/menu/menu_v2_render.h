// Drawing the server-driven menu's tree into the status item's menu, and what a click on one of
// its items does before the action runs (admin check, confirmation, click count).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "features/menu/menu_v2.h"
#include "systray/tray.h"

namespace vt {

struct App;

// What drawing a tree needs from the network (the customer networks, the account photos), fetched
// before the menu is touched, so that the drawing itself is quick.
struct MenuV2Prefetched {
  // Finished pictures by photo address and digest as the nodes give them; absent: no picture.
  std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> photos;
  // Adds the customer network rows under a "vpn.networks" section item; empty: no rows.
  std::function<void(systray::Item section)> vpnRows;
};

// Fetches what the nodes that renderMenuV2Nodes would draw with this admin state need; each photo
// and the network list once. Slow (a request per photo, one for the networks); touches no item.
MenuV2Prefetched prefetchMenuV2(App& app, const std::vector<menuV2Node>& nodes, bool unlocked);
// Draws nodes under parent (the top level without one); admin-only nodes are left out while
// locked. Runs inside a rebuild, with menuBuildMu held; takes stateMu only for its short stores.
void renderMenuV2Nodes(App& app, systray::Item parent, const std::vector<menuV2Node>& nodes, bool unlocked,
                       const MenuV2Prefetched& fetched, int depth = 0);
// Fills the item of a "dynamic_section" node named section.
void renderMenuV2Dynamic(App& app, systray::Item sectionItem, const std::string& section, bool unlocked,
                         const MenuV2Prefetched& fetched);

// One accepted click on a node: the admin check (require_admin), the confirmation, the count,
// then the action. Returns false when the click was refused or cancelled.
bool handleMenuV2Click(App& app, const menuV2Node& node);

// "VPN on": netbird_status.json is readable, installed, not suspended and connected.
bool vpnOnFromFile(App& app);

}  // namespace vt
