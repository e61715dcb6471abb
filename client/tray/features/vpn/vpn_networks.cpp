/*
 * Fetches the customer VPN networks from the server and draws them as tray menu rows. Each fetch
 * layers on, in order, the remembered state overrides, the selection reconciliation, the UI phases
 * and the route ownership notes. A loop asks a refresh coordinator, created on the first request,
 * to run refreshVPNNetworks. That run skips work when a hash of the shown fields is unchanged,
 * defers to the v2 menu's rebuild callback when that menu is active, and otherwise replaces the
 * rows under menuBuildMu. invalidateVPNNetworkMenu clears the hash so the next refresh rebuilds.
 */
#include "features/vpn/vpn_networks.h"

#include <sstream>

#include "base/digest.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "features/vpn/vpn_actions.h"
#include "features/vpn/vpn_routes.h"
#include "features/vpn/vpn_row_state.h"
#include "features/vpn/vpn_selection.h"
#include "services/app.h"
#include "services/builtin_menu.h"
#include "services/config.h"
#include "services/menu_icons.h"
#include "services/menu_refresh.h"
#include "services/server_get.h"

namespace vt {

namespace {

constexpr std::chrono::seconds kListTimeout{15};

}  // namespace

std::string decodeVPNNetworks(const std::string& body, std::vector<vpnNetwork>& out) {
  // The first JSON value; whatever follows it is left.
  json::Parsed p = json::parseText(body, {}, json::Rest::Ignored);
  // A parse failure returns the parser's message; a decode failure returns the decoder's text.
  if (!p.ok()) return p.parserMessage;
  return json::decodeParsed(std::move(p.value), out);
}

VPNNetworksResult fetchVPNNetworks(App& app) {
  VPNNetworksResult out;
  const AgentConfig cfg = getConfig(app);
  ServerGet get;
  get.path = "/api/agent/vpn/networks?hostname=" + queryEscape(cfg.hostname);
  get.timeout = kListTimeout;
  get.maxBody = kVPNNetworksReplyCap;
  const ServerGetReply got = getJSON(
      app, cfg, get, [&out](const std::string& body) { return decodeVPNNetworks(body, out.networks); });
  if (!got.ok()) {
    out.error = got.text();
    // Cleared so callers never act on a partial list.
    out.networks.clear();
    return out;
  }
  {
    std::lock_guard lock(app.stateMu);
    // Applied under stateMu with the current monotonic time, because the overrides map is shared
    // with the actions.
    out.networks =
        applyVPNNetworkStateOverrides(std::move(out.networks), app.vpn.vpnStateOverrides, app.clock.mono());
  }
  reconcileVPNNetworkSelections(app, out.networks);
  out.networks = applyVPNNetworkUI(app, std::move(out.networks), app.clock.mono());
  out.networks = annotateVPNRouteOwnership(app, std::move(out.networks));
  return out;
}

std::vector<std::string> joinedVPNNetworkNames(App& app) {
  std::vector<std::string> names;
  const VPNNetworksResult res = fetchVPNNetworks(app);
  if (!res.ok()) return names;
  for (const vpnNetwork& n : res.networks) {
    // A network counts if it is flagged joined or its state is "connected".
    if (n.joined || n.state == "connected") names.push_back(n.name);
  }
  return names;
}

void vpnNetworksLoop(App& app) {
  // A sleep that returns false ends the loop before or between refreshes.
  if (!app.sleep(app.intervals.vpnFirst)) return;
  while (!app.stop.stopRequested()) {
    requestVPNMenuRefresh(app);
    if (!app.sleep(app.intervals.vpnEvery)) return;
  }
}

void requestVPNMenuRefresh(App& app) {
  std::call_once(app.vpn.refresherOnce, [&app] {
    // The coordinator is made once with zero delay, and every later request goes to it.
    app.vpn.vpnMenuRefresher =
        newMenuRefreshCoordinator(app, Duration::zero(), [&app] { refreshVPNNetworks(app); });
  });
  app.vpn.vpnMenuRefresher->request();
}

std::string vpnRouteListText(const std::vector<std::string>& routes) {
  std::string s = "[";
  for (size_t i = 0; i < routes.size(); ++i) {
    // E.g. routes a and b give "[" + quoteQ(a) + " " + quoteQ(b) + "]".
    if (i) s += ' ';
    s += quoteQ(routes[i]);
  }
  return s + "]";
}

void refreshVPNNetworks(App& app) {
  VPNNetworksResult res = fetchVPNNetworks(app);
  if (!res.ok()) return;
  const std::string hash = vpnNetworksHash(res.networks);
  {
    std::lock_guard lock(app.stateMu);
    // Unchanged shown fields mean no rebuild and no repeated collision log lines. The hash is
    // stored before the v2 check, so both menus share it.
    if (hash == app.vpn.vpnNetworksMenuHash) return;
    app.vpn.vpnNetworksMenuHash = hash;
  }
  for (const vpnNetwork& n : res.networks) {
    if (n.RouteWarning.empty()) continue;
    // Each route is quoted in the list, so the list itself stays bare.
    logf("vpn_route_collision network_id=%lld routes=%s warning=%s", static_cast<long long>(n.id),
         vpnRouteListText(n.routes).c_str(), quoteQ(n.RouteWarning).c_str());
  }
  if (app.menuV2Active.load()) {
    if (app.vpn.requestMenuV2Rebuild) app.vpn.requestMenuV2Rebuild();
    return;
  }
  systray::Item parent = app.menu.menuVPN;
  if (!parent) return;

  // menuBuildMu keeps rebuilds one at a time; stateMu is held only around the list changes.
  std::lock_guard build(app.menuBuildMu);
  std::vector<systray::Item> old;
  {
    std::lock_guard lock(app.stateMu);
    // The old rows are taken out under stateMu and removed from the tray after it is released.
    old.swap(app.vpn.vpnNetworkMenuItems);
    app.vpn.vpnMenuItemsByID.clear();
  }
  for (systray::Item& item : old) safeRemove(item);
  // An empty list leaves no header behind.
  if (res.networks.empty()) return;

  systray::Item header = parent.addSubItem("── Networks ──", "Customer networks");
  header.disable();
  {
    std::lock_guard lock(app.stateMu);
    app.vpn.vpnNetworkMenuItems.push_back(header);
  }
  for (const vpnNetwork& n : res.networks) {
    systray::Item row = addVPNNetworkMenuItem(app, parent, n);
    std::lock_guard lock(app.stateMu);
    app.vpn.vpnNetworkMenuItems.push_back(row);
  }
}

systray::Item addVPNNetworkMenuItem(App& app, systray::Item parent, const vpnNetwork& network) {
  // The snapshot is copied into the click handler, so a click acts on the network as drawn even
  // after later refreshes.
  const vpnNetwork snapshot = network;
  const VPNNetworkLabel label = vpnNetworkLabel(snapshot);
  // A checkbox row is used only when the network is connected and no phase is showing.
  const bool ticked = snapshot.UIPhase.empty() && snapshot.state == "connected";
  systray::Item row = ticked ? parent.addSubItemCheckbox(label.title, label.tooltip, true)
                             : parent.addSubItem(label.title, label.tooltip);
  paintVPNNetworkMenuItem(row, snapshot);
  {
    std::lock_guard lock(app.stateMu);
    // Indexed by id; a later row with the same id replaces the earlier entry.
    app.vpn.vpnMenuItemsByID[snapshot.id] = row;
  }
  // Every click starts the action on a task of its own, with the network as drawn.
  row.serve([&app, snapshot] { vpnNetworkAction(app, snapshot); }, systray::Overlap::Start);
  return row;
}

void paintVPNNetworkMenuItem(systray::Item item, const vpnNetwork& network) {
  const VPNNetworkLabel label = vpnNetworkLabel(network);
  item.setTitle(label.title);
  item.setTooltip(label.tooltip);
  const bool ticked = network.UIPhase.empty() && network.state == "connected";
  // The icon is active while connected or while connecting.
  const bool active = ticked || network.UIPhase == "connecting";
  setMenuItemIconActive(item, "vpn", active);
  if (ticked) {
    item.check();
  } else {
    item.uncheck();
  }
  // Rows are disabled while pending or busy, so no second click starts an action there.
  if (network.state == "pending" || network.UIPhase == "connecting" || network.UIPhase == "disconnecting") {
    item.disable();
  } else {
    item.enable();
  }
}

VPNNetworkLabel vpnNetworkLabel(const vpnNetwork& n) {
  const std::string& name = n.name;
  // The checks run in order: failed first, then request, connecting and disconnecting phases, then
  // state. Any unknown state falls through to "Request access".
  if (n.UIPhase == "failed") {
    std::string tip = trimSpace(n.UIError);
    if (tip.empty()) tip = "Couldn't connect. Click to retry.";
    return {name + " — Failed", tip};
  }
  if (n.UIPhase == "connecting" && n.UIAction == "request")
    return {name + " — Requesting…", "Requesting access…"};
  if (n.UIPhase == "connecting") return {name + " — Connecting…", "Connecting…"};
  if (n.UIPhase == "disconnecting") return {name + " — Disconnecting…", "Disconnecting…"};
  if (n.state == "pending") return {name + " — Pending approval", "Waiting for an admin to approve access."};
  if (n.state == "connected" && !n.RouteWarning.empty())
    return {name + " ⚠",
            "Connected, but " + n.RouteWarning + ". Route access may fail. Click to disconnect."};
  if (n.state == "connected") return {name, "Connected. Route access is not verified. Click to disconnect."};
  if (n.state == "connectable") return {name, "Click to connect."};
  return {name + " — Request access", "Click to request access (an admin must approve)."};
}

std::string vpnNetworksHash(const std::vector<vpnNetwork>& networks) {
  std::string text;
  for (const vpnNetwork& n : networks) {
    // Only shown fields go into the hash, e.g. "3:connected:Office:::;" for a connected network
    // with no warning, phase or error.
    text += std::to_string(n.id) + ":" + n.state + ":" + n.name + ":" + n.RouteWarning + ":" + n.UIPhase +
            ":" + n.UIError + ";";
  }
  return sha256Hex(text);
}

std::function<void(systray::Item section)> prepareVPNNetworksSection(App& app) {
  VPNNetworksResult res = fetchVPNNetworks(app);
  if (!res.ok()) return {};
  // The fetch runs now and the rows are added later; a failed fetch returns an empty function, so
  // render adds nothing.
  return [&app, networks = std::move(res.networks)](systray::Item section) {
    {
      std::lock_guard lock(app.stateMu);
      app.vpn.vpnMenuItemsByID.clear();
    }
    for (const vpnNetwork& n : networks) addVPNNetworkMenuItem(app, section, n);
  };
}

void renderVPNNetworksSection(App& app, systray::Item section) {
  if (auto addRows = prepareVPNNetworksSection(app)) addRows(section);
}

// Reads the hash without taking stateMu.
std::string vpnNetworksMenuHashLocked(App& app) { return app.vpn.vpnNetworksMenuHash; }

void invalidateVPNNetworkMenu(App& app) {
  {
    std::lock_guard lock(app.stateMu);
    app.vpn.vpnNetworksMenuHash.clear();
    // The selection signature is cleared along with the hash, so the next refresh both rebuilds
    // the rows and reconciles selections again.
    app.vpn.vpnSelectionSignature.clear();
  }
  requestVPNMenuRefresh(app);
}

}  // namespace vt
