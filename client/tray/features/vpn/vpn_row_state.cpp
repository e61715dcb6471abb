/*
 * Lays two kinds of short-lived per-network state over freshly fetched rows, and decides what a
 * click on a row does. State overrides are kept under stateMu and replace a row's server state
 * until they expire or the server agrees. UI phases are kept under vpnUIMu and attach the phase,
 * action and error text of an action that is running or has failed. vpnNetworkActionKind reads a
 * row that already carries both layers, so the apply functions run before it.
 * setVPNNetworkMenuIntent repaints the registered menu item from such a row.
 */
#include "features/vpn/vpn_row_state.h"

#include "services/app.h"

namespace vt {

std::vector<vpnNetwork> applyVPNNetworkStateOverrides(std::vector<vpnNetwork> rows,
                                                      std::map<int64_t, vpnNetworkStateOverride>& overrides,
                                                      MonoTime now) {
  for (vpnNetwork& row : rows) {
    auto it = overrides.find(row.id);
    if (it == overrides.end()) continue;
    // An override is dropped once it has expired (ExpiresAt not after now, so expiring exactly now
    // counts) or once the fetched state already matches it, so a server that has caught up ends it
    // early.
    if (!(it->second.ExpiresAt > now) || it->second.State == row.state) {
      overrides.erase(it);
      continue;
    }
    row.state = it->second.State;
    // joined is derived from the overridden state, so the two fields never disagree on a row.
    row.joined = row.state == "connected";
  }
  return rows;
}

void rememberVPNNetworkState(App& app, int64_t id, const std::string& state) {
  // The clock is read before the lock is taken. The entry expires vpnOverrideTTL (45s) from now,
  // and a second call for the same id replaces the earlier entry.
  const MonoTime expires = app.clock.mono() + vpnOverrideTTL;
  std::lock_guard lock(app.stateMu);
  app.vpn.vpnStateOverrides[id] = vpnNetworkStateOverride{state, expires};
}

void forgetVPNNetworkState(App& app, int64_t id) {
  std::lock_guard lock(app.stateMu);
  app.vpn.vpnStateOverrides.erase(id);
}

void setVPNNetworkUI(App& app, int64_t id, const std::string& phase, const std::string& action,
                     const std::string& errorText, Duration ttl) {
  const MonoTime now = app.clock.mono();
  std::lock_guard lock(app.vpn.vpnUIMu);
  if (phase.empty()) {
    app.vpn.vpnUIStates.erase(id);
    return;
  }
  vpnNetworkUIState st{phase, action, errorText, std::nullopt};
  // With a ttl of zero or less, ExpiresAt stays empty and applyVPNNetworkUI keeps the phase until
  // it is replaced or cleared.
  if (ttl > Duration::zero()) st.ExpiresAt = now + ttl;
  app.vpn.vpnUIStates[id] = st;
}

std::vector<vpnNetwork> applyVPNNetworkUI(App& app, std::vector<vpnNetwork> rows, MonoTime now) {
  std::lock_guard lock(app.vpn.vpnUIMu);
  for (vpnNetwork& row : rows) {
    auto it = app.vpn.vpnUIStates.find(row.id);
    if (it == app.vpn.vpnUIStates.end()) continue;
    // An entry without an expiry is always applied; an expired one is erased here, lazily, while
    // the map is already locked.
    if (it->second.ExpiresAt && !(*it->second.ExpiresAt > now)) {
      app.vpn.vpnUIStates.erase(it);
      continue;
    }
    row.UIPhase = it->second.Phase;
    row.UIAction = it->second.Action;
    row.UIError = it->second.Error;
  }
  return rows;
}

void clearVPNNetworkFailedAfterSelect(App& app, const std::vector<vpnNetwork>& rows) {
  std::lock_guard lock(app.vpn.vpnUIMu);
  for (const vpnNetwork& row : rows) {
    auto it = app.vpn.vpnUIStates.find(row.id);
    if (it == app.vpn.vpnUIStates.end()) continue;
    // Only a failed join is cleared, and only once the row reports connected, so a failed leave or
    // request keeps its error.
    if (it->second.Phase == "failed" && it->second.Action == "join" && row.state == "connected")
      app.vpn.vpnUIStates.erase(it);
  }
}

VPNActionKind vpnNetworkActionKind(const vpnNetwork& row) {
  const std::string& name = row.name;
  const VPNActionKind leave{"leave", "Disconnected from " + name + ".", true};
  const VPNActionKind request{"request", "Access to " + name + " requested — an admin must approve.", true};
  const VPNActionKind join{"join", "Connected to " + name + ".", true};
  // A failed phase offers the same action again; an empty or unknown action falls back to join.
  if (row.UIPhase == "failed") {
    if (row.UIAction == "leave") return leave;
    if (row.UIAction == "request") return request;
    return join;
  }
  // While an action is running, a click gets an empty action with ok false, so it does nothing.
  if (row.UIPhase == "connecting" || row.UIPhase == "disconnecting") return {};
  if (row.state == "available") return request;
  if (row.state == "connected") return leave;
  if (row.state == "connectable") return join;
  return {};
}

void setVPNNetworkMenuIntent(App& app, const vpnNetwork& row) {
  // menuBuildMu is taken first and stateMu only long enough to copy the item handle, so the paint
  // runs without holding stateMu.
  std::lock_guard build(app.menuBuildMu);
  systray::Item item;
  {
    std::lock_guard lock(app.stateMu);
    auto it = app.vpn.vpnMenuItemsByID.find(row.id);
    if (it != app.vpn.vpnMenuItemsByID.end()) item = it->second;
  }
  if (item) paintVPNNetworkMenuItem(item, row);
}

}  // namespace vt
