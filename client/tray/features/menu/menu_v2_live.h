// When the server-driven menu replaces the built-in one, and when it is drawn again: activation
// (at start or later, never undone), the signature of what the drawn menu depends on, rebuilds,
// the 5-second loop and the live titles of a few well-known items.
#pragma once

#include <optional>
#include <string>

#include "features/menu/menu_v2.h"
#include "services/status.h"

namespace vt {

struct App;

// True for a reply that switches the menu on: it has nodes and says active, or the local switch is on.
bool menuV2Qualifies(App& app, const menuV2Resp& reply);
// menu hash ":" admin state ":" the digest of clouddrive_status.json ":" the VPN rows' hash.
// Takes stateMu itself: callers must not hold it.
std::string menuV2Signature(App& app, const std::string& menuHash, bool unlocked);
// Redraws the menu from reply with the given admin state, then applies the live updates. When
// the drawing fails part-way the signature is forgotten, so that the next tick draws it again.
void rebuildMenuV2(App& app, const menuV2Resp& reply, bool unlocked);
// While the menu is active: fetches (unforced) and rebuilds on a background task.
void requestMenuV2Rebuild(App& app);
// Refreshes the titles, tooltips, check marks and icons of the live items.
void updateMenuV2Live(App& app);
// Activation by the ready sequence with its first reply (which qualified).
void activateMenuV2AtStart(App& app, const menuV2Resp& reply);
// One tick of the menu loop.
void menuV2Tick(App& app);
// Every menuV2Loop interval (5 s), first one interval after the start.
void menuV2Loop(App& app);

}  // namespace vt
