// Route ownership warnings: which interface carries each route of a connected network, compared
// with NetBird's own interface.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "features/vpn/vpn_networks.h"

namespace vt {
struct App;

// Sets the route warning of every connected row while NetBird is up. Every distinct route address
// is looked up once per call, within the per-lookup time-out and the call's budget (App::vpn).
std::vector<vpnNetwork> annotateVPNRouteOwnership(App& app, std::vector<vpnNetwork> rows);

struct VPNRouteLookups {
  std::function<std::string(const std::string& ip)> interfaceForIP;
  std::function<std::string(const std::string& address)> routeInterface;
  std::function<bool(const std::string& ifname, const std::string& route)> interfaceOwnsCIDR;
};
std::string vpnRouteWarningFor(const std::vector<std::string>& routes, const std::string& netbirdIP,
                               const VPNRouteLookups& lookups);

struct VPNProbe {
  std::string address;
  bool ok = false;
};
VPNProbe vpnRouteProbeAddress(const std::string& route);

std::string vpnInterfaceForIP(const std::string& ip);
// The interface carrying an address, empty when the lookup failed; timedOut tells a lookup that
// the time-out ended from one that failed otherwise.
struct VPNRouteLookup {
  std::string interface;
  bool timedOut = false;
};
VPNRouteLookup vpnDarwinRouteLookup(App& app, const std::string& address, Duration timeout = 5s);
std::string vpnDarwinRouteInterface(App& app, const std::string& address, Duration timeout = 5s);
bool vpnInterfaceOwnsCIDR(const std::string& interfaceName, const std::string& route);

}  // namespace vt
