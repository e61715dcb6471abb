/*
 * Works out whether the routes of connected customer networks really go through NetBird's
 * interface on this machine. IPv4 CIDR routes are parsed, a probe address inside each is picked,
 * and the system route table (via /sbin/route get) names the interface that carries it. That
 * interface is compared with the one holding NetBird's own IP, found through getifaddrs.
 * annotateVPNRouteOwnership ties these together: it reads the status file and builds a
 * VPNRouteLookups whose route lookups are cached per address and bounded by one time budget per
 * fetch. It then fills RouteWarning on the rows; hooks in app.vpn, when set, replace the interface
 * and route lookups.
 */
#include "features/vpn/vpn_routes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "services/app.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/status.h"

namespace vt {

namespace {

// The network is kept already masked and in host order, so a single mask and compare in contains
// decides membership.
struct Prefix4 {
  uint32_t network = 0;  // host order, masked
  int bits = 0;
};

std::optional<uint32_t> parseIPv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::optional<Prefix4> parsePrefix4(const std::string& raw) {
  const std::string text = trimSpace(raw);
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto addr = parseIPv4(text.substr(0, slash));
  const std::string len = text.substr(slash + 1);
  if (!addr || len.empty() || len.size() > 2) return std::nullopt;
  for (char c : len)
    if (c < '0' || c > '9') return std::nullopt;
  if (len.size() == 2 && len[0] == '0') return std::nullopt;
  const int bits = std::stoi(len);
  if (bits > 32) return std::nullopt;
  // A zero length is handled apart because shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return Prefix4{*addr & mask, bits};
}

bool contains(const Prefix4& p, uint32_t addr) {
  const uint32_t mask = p.bits == 0 ? 0 : ~uint32_t{0} << (32 - p.bits);
  return (addr & mask) == p.network;
}

std::string dotted(uint32_t addr) {
  in_addr a{};
  a.s_addr = htonl(addr);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The IPv4 address an interface address stands for, also when given in IPv4-mapped IPv6 form.
std::optional<uint32_t> ipv4Of(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      uint32_t v;
      std::memcpy(&v, a6->sin6_addr.s6_addr + 12, 4);
      return ntohl(v);
    }
  }
  return std::nullopt;
}

std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) list = nullptr;
  return {list, [](ifaddrs* p) {
            if (p) ::freeifaddrs(p);
          }};
}

}  // namespace

VPNProbe vpnRouteProbeAddress(const std::string& route) {
  const auto p = parsePrefix4(route);
  if (!p) return {};
  const uint32_t probe = p->bits < 32 ? p->network + 1 : p->network;
  return {dotted(probe), true};
}

std::string vpnInterfaceForIP(const std::string& ip) {
  const std::string text = trimSpace(ip);
  const auto want4 = parseIPv4(text);
  in6_addr want6{};
  // IPv6 is tried only when the text is not IPv4; an IPv4 target also matches an interface address
  // given in IPv4-mapped IPv6 form.
  const bool is6 = !want4 && ::inet_pton(AF_INET6, text.c_str(), &want6) == 1;
  if (!want4 && !is6) return {};
  auto list = interfaces();
  for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (want4) {
      if (auto v = ipv4Of(i->ifa_addr); v && *v == *want4) return i->ifa_name;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (std::memcmp(&a6->sin6_addr, &want6, sizeof want6) == 0) return i->ifa_name;
    }
  }
  return {};
}

VPNRouteLookup vpnDarwinRouteLookup(App& app, const std::string& address, Duration timeout) {
  CommandSpec job;
  job.program = "/sbin/route";
  job.args = {"-n", "get", "-inet", address};
  job.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  job.combineOutput = false;
  const CommandResult r = app.runner.run(job);
  // A timeout is reported apart from other failures, which all give an empty interface with
  // timedOut false.
  if (r.timedOut) return {{}, true};
  if (!r.ok() || !r.started || r.exitCode != 0) return {};
  size_t start = 0;
  const std::string& out = r.output;
  // The bound "<=" lets the last line be read even when the output lacks a closing newline.
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = trimSpace(out.substr(start, nl - start));
    // substr(10) skips the ten characters of "interface:", so "interface: en0" yields "en0".
    if (hasPrefix(line, "interface:")) return {trimSpace(line.substr(10)), false};
    start = nl + 1;
  }
  return {};
}

std::string vpnDarwinRouteInterface(App& app, const std::string& address, Duration timeout) {
  return vpnDarwinRouteLookup(app, address, timeout).interface;
}

bool vpnInterfaceOwnsCIDR(const std::string& interfaceName, const std::string& route) {
  const auto p = parsePrefix4(route);
  if (!p) return false;
  auto list = interfaces();
  if (!list) return false;
  for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
    if (!i->ifa_name || interfaceName != i->ifa_name) continue;
    if (auto v = ipv4Of(i->ifa_addr); v && contains(*p, *v)) return true;
  }
  return false;
}

std::string vpnRouteWarningFor(const std::vector<std::string>& routes, const std::string& netbirdIP,
                               const VPNRouteLookups& lookups) {
  // Only the first route with a problem is reported; an empty result means no route was found
  // wrong or NetBird's own interface is unknown.
  const std::string nbIf = lookups.interfaceForIP(netbirdIP);
  if (nbIf.empty()) return {};
  for (const std::string& route : routes) {
    const VPNProbe probe = vpnRouteProbeAddress(route);
    if (!probe.ok) continue;
    const std::string carrier = lookups.routeInterface(probe.address);
    // Another utun interface carrying the probe is named as a competing tunnel before any other
    // check.
    if (carrier != nbIf && hasPrefix(carrier, "utun"))
      return "another tunnel (" + carrier + ") owns " + route + "; NetBird uses " + nbIf;
    if (carrier == nbIf) continue;
    // A carrier whose own address lies inside the route, such as a LAN interface on that very
    // subnet, is accepted.
    if (!carrier.empty() && lookups.interfaceOwnsCIDR(carrier, route)) continue;
    if (carrier.empty()) return "NetBird route " + route + " is not selected";
    return "NetBird route " + route + " is not selected; traffic uses " + carrier;
  }
  return {};
}

std::vector<vpnNetwork> annotateVPNRouteOwnership(App& app, std::vector<vpnNetwork> rows) {
  const std::optional<TrayNetbirdStatus> st = readNetbirdStatusFile(app);
  // Without a connected status and a NetBird IP the rows are returned unchanged.
  if (!st || !st->connected || st->netbirdIP.empty()) return rows;

  // One lookup per distinct address per fetch, each within its own time-out and all within the
  // fetch's budget. An address the budget leaves no time for, or whose lookup the budget's
  // remainder cut short, is not checked: taken as carried by NetBird (never reported on a guess)
  // and told in the log once per fetch. Only a lookup that ran out its own time-out counts as
  // failed.
  const std::string nbIf =
      app.vpn.interfaceForIP ? app.vpn.interfaceForIP(st->netbirdIP) : vpnInterfaceForIP(st->netbirdIP);
  if (nbIf.empty()) return rows;
  const MonoTime start = app.clock.mono();
  const Duration budget = app.vpn.vpnRouteCheckBudget;
  std::map<std::string, std::string> carriers;
  std::set<std::string> unchecked;
  VPNRouteLookups lookups;
  // NetBird's interface is resolved once above, so this lookup ignores its argument and returns
  // it.
  lookups.interfaceForIP = [&nbIf](const std::string&) { return nbIf; };
  lookups.interfaceOwnsCIDR = app.vpn.interfaceOwnsCIDR ? app.vpn.interfaceOwnsCIDR : vpnInterfaceOwnsCIDR;
  lookups.routeInterface = [&](const std::string& address) -> std::string {
    // Example: budget 2s, lookup time-out 1s, 1.5s already used: left is 0.5s, so the lookup runs
    // with 0.5s; if that times out, the address goes to unchecked and counts as NetBird's. A
    // lookup that uses its full 1s is cached with an empty interface and yields "not selected".
    if (auto it = carriers.find(address); it != carriers.end()) return it->second;
    if (unchecked.count(address)) return nbIf;
    const Duration left = budget - (app.clock.mono() - start);
    if (left <= Duration::zero()) {
      unchecked.insert(address);
      return nbIf;
    }
    // A hooked lookup is cached as is and is never cut by the budget.
    if (app.vpn.routeInterface) return carriers[address] = app.vpn.routeInterface(address);
    const bool cutByBudget = left < app.vpn.vpnRouteLookupTimeout;
    const VPNRouteLookup r =
        vpnDarwinRouteLookup(app, address, cutByBudget ? left : app.vpn.vpnRouteLookupTimeout);
    if (r.timedOut && cutByBudget) {
      unchecked.insert(address);
      return nbIf;
    }
    return carriers[address] = r.interface;
  };
  for (vpnNetwork& row : rows) {
    // Only connected rows with routes get their RouteWarning written; the rest keep theirs.
    if (row.state != "connected" || row.routes.empty()) continue;
    row.RouteWarning = vpnRouteWarningFor(row.routes, st->netbirdIP, lookups);
  }
  if (!unchecked.empty()) {
    // checked counts every cached address, including lookups that failed.
    logf("vpn_route_check result=incomplete checked=%zu unchecked=%zu budget_ms=%lld", carriers.size(),
         unchecked.size(),
         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count()));
  }
  return rows;
}

}  // namespace vt
