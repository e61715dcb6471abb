// Customer networks: the server's list, the hash of what their rows show, and the menu rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "systray/tray.h"

namespace vt {
struct App;

// One customer network as the server lists it, plus the tray's display state.
struct vpnNetwork {
  int64_t id = 0;                                // id
  std::string name;                              // name
  std::string state;                             // state: available, pending, connectable, connected
  bool joined = false;                           // joined
  bool home = false;                             // home
  std::vector<std::string> routes;               // routes
  std::vector<std::string> netbird_network_ids;  // netbird_network_ids
  // The tray's own, never in JSON.
  std::string RouteWarning;
  std::string UIPhase;  // connecting, disconnecting, failed
  std::string UIError;
  std::string UIAction;  // join, leave, request
};

inline void decodeFields(json::Fields& f, vpnNetwork& n) {
  f("id", n.id)("name", n.name)("state", n.state)("joined", n.joined)("home", n.home)("routes", n.routes)(
      "netbird_network_ids", n.netbird_network_ids);
}

struct VPNNetworksResult {
  std::vector<vpnNetwork> networks;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// The largest list reply read: a list of a few hundred networks fits many times over.
inline constexpr size_t kVPNNetworksReplyCap = 1u << 20;

// The one way to the list: fetches it, lays the state overrides over it, reconciles the NetBird
// selection, lays the transient phases over it and adds route warnings. Holds no lock while it
// waits for the server.
VPNNetworksResult fetchVPNNetworks(App& app);
// The names of the networks this machine has joined (or is connected to), for the About page;
// empty when the list cannot be fetched.
std::vector<std::string> joinedVPNNetworkNames(App& app);

// Parses a list reply (its first JSON value). Returns an error text, empty on success.
std::string decodeVPNNetworks(const std::string& body, std::vector<vpnNetwork>& out);

// First after vpnFirst, then every vpnEvery, until the context stops.
void vpnNetworksLoop(App& app);
void requestVPNMenuRefresh(App& app);
// The refresh itself; run only by the refresher.
void refreshVPNNetworks(App& app);

struct VPNNetworkLabel {
  std::string title, tooltip;
};
VPNNetworkLabel vpnNetworkLabel(const vpnNetwork& network);
systray::Item addVPNNetworkMenuItem(App& app, systray::Item parent, const vpnNetwork& network);
void paintVPNNetworkMenuItem(systray::Item item, const vpnNetwork& network);
std::string vpnNetworksHash(const std::vector<vpnNetwork>& networks);
// Forgets the rows' hash and the selection signature, then asks for a refresh.
void invalidateVPNNetworkMenu(App& app);

// The server-driven menu's "vpn.networks" section: fetches the list and returns what adds one row
// per network under the section item; an empty function on a failed fetch. Both steps run under
// menuBuildMu, like every rebuild; the rows are added only once the fetch is over.
std::function<void(systray::Item section)> prepareVPNNetworksSection(App& app);
// Both steps at once.
void renderVPNNetworksSection(App& app, systray::Item section);
// The hash of the rows last seen by a refresh; the caller holds stateMu.
std::string vpnNetworksMenuHashLocked(App& app);

// The route list as a log value: ["10.0.0.0/8" "192.168.1.0/24"].
std::string vpnRouteListText(const std::vector<std::string>& routes);

}  // namespace vt
