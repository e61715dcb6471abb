// Keeps the local NetBird client's network selection in step with the joined customer networks.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "features/vpn/vpn_networks.h"

namespace vt {
struct App;

// Selects the ids of every connected row and deselects ids the tray selected earlier that are no
// longer wanted; stops at once when nothing changed since the last completed reconcile.
void reconcileVPNNetworkSelections(App& app, const std::vector<vpnNetwork>& rows);

// Runs the client command for action ("join" or "leave") over ids, retrying a join that meets
// "is not available" after each of delays. Returns the error text, empty on success.
std::string applyVPNNetworkSelectionRetry(App& app, const std::string& action,
                                          const std::vector<std::string>& ids,
                                          const std::vector<Duration>& delays);
// Records a successful per-network selection and makes the next fetch reconcile.
void trackVPNSelectedIDs(App& app, const std::string& action, const std::vector<std::string>& ids);

struct VPNSelectionArgs {
  std::vector<std::string> args;  // empty: nothing to run
  std::string error;
};
// Ids are trimmed and empty ones dropped; an id that could be read as an option or that holds
// control characters is refused.
VPNSelectionArgs vpnNetworkSelectionArgs(const std::string& action, const std::vector<std::string>& ids);
// Whether an id may reach the client as an argument.
bool vpnSelectionIDAcceptable(const std::string& id);
std::string vpnNetbirdCLIPath(App& app);
// Runs the client (time-limited) and returns its error text, empty on success.
std::string execNetbirdNetworkSelection(App& app, const std::vector<std::string>& args);

bool vpnRouteNotAvailable(const std::string& error);
std::string compactVPNError(const std::string& error);

}  // namespace vt
