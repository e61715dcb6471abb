// The popover: a left click on the status item opens a card listing the server-driven menu as
// large rows. This is the portable half: the switch, the left-click hook, one opening (fetch,
// rows, hand-over to the native card), the row list and the actions of its clickable rows.
#pragma once

#include <string>
#include <vector>

#include "features/menu/popover_rows.h"

namespace vt {

struct App;
struct menuV2Node;
struct menuV2Resp;

// VT_TRAY_APPKIT_POPOVER ("1"/"on"/"yes"/"true" or "0"/"no"/"off"/"false"), else the marker
// appkit_popover.enabled in the install directory. Read afresh on each call.
bool trayPopoverEnabled(App& app);
// Installs the left-click hook once, when the popover is switched on.
void installTrayPopoverIfEnabled(App& app);
// One opening, on the caller's task.
void showTrayPopover(App& app);

// The first node keyed "profile.current_user", depth first, a node before its children.
const menuV2Node* findTrayProfileNode(const std::vector<menuV2Node>& nodes);

struct PopoverNodeState {
  std::string label;
  bool enabled = true, active = false, checked = false;
  std::string control, icon;
};
// The live presentation of an ordinary node (VPN, admin and agent lines read the current state).
PopoverNodeState trayPopoverNodeState(App& app, const menuV2Node& node);

// Where the rows of the sections that ask the server (the customer networks, the account photo)
// come from: the server (slow; what it answers is kept for later), or what was fetched last
// (at once; no networks before the first fetch, no photo that was never fetched).
enum class PopoverSections { Fetch, Remembered };

// The row list and actions of a menu for the given admin state.
PopoverRowList buildTrayPopoverRows(App& app, const menuV2Resp& menu, bool adminUnlocked,
                                    PopoverSections sections = PopoverSections::Fetch);
// Rows of a "dynamic_section" node.
void buildTrayPopoverDynamicRows(App& app, const std::string& action, int depth, bool adminUnlocked,
                                 PopoverRowList& rows, PopoverSections sections = PopoverSections::Fetch);

// The "Networks" header and a row per network; nothing for an empty list.
void addTrayPopoverNetworkRows(PopoverRowList& rows, int depth, const std::vector<PopoverNetwork>& networks);

}  // namespace vt
