// Drawing the server-driven menu's tree into the status item's menu, and what a click on one of
// its items does before the action runs (admin check, confirmation, click count).
#pragma once

#include <string>
#include <vector>

#include "menu/menu_v2.h"
#include "systray/tray.h"

namespace vt {

struct App;

// Draws nodes under parent (the top level without one); admin-only nodes are left out while
// locked. Runs inside a rebuild, with menuBuildMu held; takes stateMu only for its short stores.
void renderMenuV2Nodes(App& app, systray::Item parent, const std::vector<menuV2Node>& nodes, bool unlocked,
                       int depth = 0);
// Fills the item of a "dynamic_section" node named section.
void renderMenuV2Dynamic(App& app, systray::Item sectionItem, const std::string& section, bool unlocked);

// One accepted click on a node: the admin check (require_admin), the confirmation, the count,
// then the action. Returns false when the click was refused or cancelled.
bool handleMenuV2Click(App& app, const menuV2Node& node);

// "VPN on": netbird_status.json is readable, installed, not suspended and connected.
bool vpnOnFromFile(App& app);

}  // namespace vt
