// Short-lived per-network row state laid over every fetched list: state overrides (what the
// server should show once an action takes effect) and transient phases (an action running or
// failed), and what a click on a row does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "features/vpn/vpn_networks.h"
#include "services/vpn_state.h"

namespace vt {
struct App;

inline constexpr Duration vpnOverrideTTL = 45s;
inline constexpr Duration vpnBusyPhaseTTL = 90s;
inline constexpr Duration vpnFailedPhaseTTL = 45s;

// The caller holds stateMu (overrides is App::vpn.vpnStateOverrides).
std::vector<vpnNetwork> applyVPNNetworkStateOverrides(std::vector<vpnNetwork> rows,
                                                      std::map<int64_t, vpnNetworkStateOverride>& overrides,
                                                      MonoTime now);
// Take stateMu themselves.
void rememberVPNNetworkState(App& app, int64_t id, const std::string& state);
void forgetVPNNetworkState(App& app, int64_t id);

// Take vpnUIMu. An empty phase deletes the entry; a ttl of zero or less never expires.
void setVPNNetworkUI(App& app, int64_t id, const std::string& phase, const std::string& action,
                     const std::string& errorText, Duration ttl);
std::vector<vpnNetwork> applyVPNNetworkUI(App& app, std::vector<vpnNetwork> rows, MonoTime now);
void clearVPNNetworkFailedAfterSelect(App& app, const std::vector<vpnNetwork>& rows);

struct VPNActionKind {
  std::string action;  // join, leave, request; empty when a click does nothing
  std::string successText;
  bool ok = false;
};
VPNActionKind vpnNetworkActionKind(const vpnNetwork& row);

// Repaints the network's registered row in place (takes menuBuildMu, then briefly stateMu).
void setVPNNetworkMenuIntent(App& app, const vpnNetwork& row);

}  // namespace vt
