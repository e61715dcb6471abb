/*
 * Tests the VPN rows in the tray menu. It covers how a network's state and UI phase become a
 * title, tooltip, check mark, enabled state and icon, and how the list reply is decoded and
 * hashed. It also covers how a refresh fetches the list, rebuilds the rows under the VPN item only
 * when the hash changes, logs route warnings once, and wires row clicks to network actions.
 * ListServer returns whatever status and body the test last set. RowsFixture points a TestApp at
 * it, with a VPN parent item and a client command that always succeeds.
 */
#include "features/vpn/vpn_networks.h"

#include <gtest/gtest.h>

#include "services/app.h"
#include "services/menu_icons.h"
#include "support/log_capture.h"
#include "support/notes.h"
#include "support/polling.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;

vpnNetwork net(int64_t id, std::string name, std::string state) {
  vpnNetwork n;
  n.id = id;
  n.name = std::move(name);
  n.state = std::move(state);
  return n;
}

TEST(VPNNetworkRows, LabelAndPaint) {
  struct Case {
    vpnNetwork n;
    std::string title, tooltip;
    bool checked, disabled, active;
  };
  // Overlays UI phase, action, error and route warning on a network, as the action code would
  // leave them.
  auto with = [](vpnNetwork n, std::string phase, std::string action, std::string err,
                 std::string warning = "") {
    n.UIPhase = std::move(phase);
    n.UIAction = std::move(action);
    n.UIError = std::move(err);
    n.RouteWarning = std::move(warning);
    return n;
  };
  // Failed shows the trimmed error, or a retry hint when the error is blank. Connecting,
  // disconnecting and pending disable the row. A route warning adds ⚠ to the title and is repeated
  // in the tooltip. An unknown phase falls back to the state's own label.
  const std::vector<Case> cases = {
      {with(net(1, "Lab", "connected"), "failed", "join", "  boom \n"), "Lab — Failed", "boom", false, false,
       false},
      {with(net(1, "Lab", "connected"), "failed", "join", " "), "Lab — Failed",
       "Couldn't connect. Click to retry.", false, false, false},
      {with(net(1, "Lab", "available"), "connecting", "request", ""), "Lab — Requesting…",
       "Requesting access…", false, true, true},
      {with(net(1, "Lab", "connectable"), "connecting", "join", ""), "Lab — Connecting…", "Connecting…",
       false, true, true},
      {with(net(1, "Lab", "connected"), "disconnecting", "leave", ""), "Lab — Disconnecting…",
       "Disconnecting…", false, true, false},
      {net(1, "Lab", "pending"), "Lab — Pending approval", "Waiting for an admin to approve access.", false,
       true, false},
      {with(net(1, "Lab", "connected"), "", "", "",
            "another tunnel (utun5) owns 10.0.0.0/8; NetBird uses utun3"),
       "Lab ⚠",
       "Connected, but another tunnel (utun5) owns 10.0.0.0/8; NetBird uses utun3. Route access may fail. "
       "Click "
       "to disconnect.",
       true, false, true},
      {net(1, "Lab", "connected"), "Lab", "Connected. Route access is not verified. Click to disconnect.",
       true, false, true},
      {net(1, "Lab", "connectable"), "Lab", "Click to connect.", false, false, false},
      {net(1, "Lab", "archived"), "Lab — Request access", "Click to request access (an admin must approve).",
       false, false, false},
      {with(net(1, "Lab", "connectable"), "odd", "", ""), "Lab", "Click to connect.", false, false, false},
  };
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.n.UIPhase);
    const VPNNetworkLabel l = vpnNetworkLabel(c.n);
    EXPECT_EQ(l.title, c.title);
    EXPECT_EQ(l.tooltip, c.tooltip);
    // Painted over an item that shows the opposite of what is expected.
    systray::Item item = t.tray.addMenuItemCheckbox("x", "", !c.checked);
    if (c.disabled) {
      item.enable();
    } else {
      item.disable();
    }
    paintVPNNetworkMenuItem(item, c.n);
    EXPECT_EQ(item.title(), c.title);
    EXPECT_EQ(item.checked(), c.checked);
    EXPECT_EQ(item.disabled(), c.disabled);
    const systray::Snapshot snap = t.tray.snapshot();
    const systray::ItemState* st = snap.find(c.title);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->tooltip, c.tooltip);
    EXPECT_EQ(st->templateIcon, !c.active) << "the active glyph is a colour image";
    // Removing each item keeps later title lookups in the snapshot from finding an earlier row.
    item.remove();
  }
}

TEST(VPNNetworkRows, DecodeTakesTheFirstValueAndNulls) {
  std::vector<vpnNetwork> rows;
  // Only the first JSON value is read. Trailing text and unknown members are ignored, and null
  // routes are accepted.
  EXPECT_EQ(decodeVPNNetworks(R"([{"id":3,"name":"A","routes":null,"extra":1}] trailing)", rows), "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 3);
  // A top-level null decodes to no rows and clears the output vector.
  EXPECT_EQ(decodeVPNNetworks("null", rows), "");
  EXPECT_TRUE(rows.empty());
  // A string id or a non-JSON body is reported as a non-empty error.
  EXPECT_NE(decodeVPNNetworks(R"([{"id":"3"}])", rows), "");
  EXPECT_NE(decodeVPNNetworks("<html>", rows), "");
}

TEST(VPNNetworkRows, HashCoversWhatTheRowsShow) {
  vpnNetwork a = net(1, "A", "connected");
  vpnNetwork b = a;
  b.joined = true;
  b.routes = {"10.0.0.0/8"};
  b.UIAction = "join";
  // joined, routes and UIAction do not change the hash, but UIError does.
  EXPECT_EQ(vpnNetworksHash({a}), vpnNetworksHash({b}));
  b.UIError = "x";
  EXPECT_NE(vpnNetworksHash({a}), vpnNetworksHash({b}));
  // The hash of an empty list is a fixed value, so an empty reply can be compared like any other.
  EXPECT_EQ(vpnNetworksHash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A management server whose list reply the test changes between refreshes.
struct ListServer {
  std::mutex mu;
  int status = 200;
  std::string body;
  // Reads status and body under the lock, since set() runs on the test thread while this runs on
  // the server's.
  LoopbackServer server{[this](const LoopbackServer::Request&) {
    std::lock_guard lock(mu);
    return LoopbackServer::Reply{status, body};
  }};
  void set(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
};

struct RowsFixture {
  ListServer list;
  TestApp t;
  RowsFixture() {
    // Trailing slashes in server_url and a host name with & and a space test path joining and
    // query escaping.
    t.writeInstallFile("config.json", R"({"server_url":")" + list.server.base() +
                                          R"(//","api_key":"key","hostname":"mac & co"})");
    // Refreshed rows are added as children of this item, under a disabled header.
    t.app->menu.menuVPN = t.tray.addMenuItem("VPN", "");
    // Client selection commands report success without running anything.
    t.app->vpn.vpnSelectionExec = [](const std::vector<std::string>&) { return std::string(); };
  }
  std::vector<std::string> rowTitles() {
    std::vector<std::string> out;
    const systray::Snapshot snap = t.tray.snapshot();
    for (const auto& c : snap.find("VPN")->children) out.push_back(c.title);
    return out;
  }
};

// One connected and one pending network, so one row keeps its plain name and the other gets the
// pending suffix.
const char* kTwo =
    R"([{"id":1,"name":"Head Office","state":"connected"},{"id":2,"name":"Lab","state":"pending"}])";

TEST(VPNNetworkRefresh, BuildsRowsAndSkipsAnUnchangedList) {
  test::LogCapture log;
  RowsFixture f;
  f.list.set(200, kTwo);
  refreshVPNNetworks(*f.t.app);
  EXPECT_EQ(f.rowTitles(),
            (std::vector<std::string>{"── Networks ──", "Head Office", "Lab — Pending approval"}));
  const systray::Snapshot snap = f.t.tray.snapshot();
  const systray::ItemState* header = snap.find("── Networks ──");
  EXPECT_FALSE(header->enabled);
  EXPECT_EQ(header->tooltip, "Customer networks");
  const auto req = f.list.server.seen().at(0);
  EXPECT_EQ(req.path, "/api/agent/vpn/networks");
  EXPECT_EQ(req.header("X-API-Key"), "key");
  EXPECT_EQ(req.header("X-Hostname"), "mac & co");
  // Rows are also indexed by network id, which clicks and later repaints rely on.
  EXPECT_EQ(f.t.app->vpn.vpnMenuItemsByID.size(), 2u);

  // An identical list is still fetched but must make no tray change, as the change counter shows.
  const uint64_t changes = f.t.tray.changeCount();
  refreshVPNNetworks(*f.t.app);
  EXPECT_EQ(f.t.tray.changeCount(), changes) << "the same list touches no row";
  EXPECT_EQ(f.list.server.seen().size(), 2u);

  // A server error keeps the rows; an empty list removes them with the header.
  f.list.set(500, "down");
  // A non-2xx reply is reported as "http <status>", and a refresh that gets it keeps the existing
  // rows.
  EXPECT_EQ(fetchVPNNetworks(*f.t.app).error, "http 500");
  refreshVPNNetworks(*f.t.app);
  EXPECT_EQ(f.rowTitles().size(), 3u);
  f.list.set(200, "<html>oops</html>");
  // An unparsable body also keeps the existing rows.
  refreshVPNNetworks(*f.t.app);
  EXPECT_EQ(f.rowTitles().size(), 3u);
  // An empty list removes the header along with the rows and empties the id map.
  f.list.set(200, "[]");
  refreshVPNNetworks(*f.t.app);
  EXPECT_TRUE(f.rowTitles().empty());
  EXPECT_TRUE(f.t.app->vpn.vpnMenuItemsByID.empty());
  EXPECT_FALSE(log.sink->contains("vpn_route_collision"));
}

// The About page names the networks that are joined or connected; none when the list fails.
TEST(VPNNetworkRefresh, JoinedNetworkNamesForTheAboutPage) {
  RowsFixture f;
  f.list.set(
      200, R"([{"id":1,"name":"A","state":"connected"},{"id":2,"name":"B","joined":true,"state":"pending"},)"
           R"({"id":3,"name":"C","state":"connectable"}])");
  // Only joined or connected networks count: B is pending but joined, and C is neither.
  EXPECT_EQ(joinedVPNNetworkNames(*f.t.app), (std::vector<std::string>{"A", "B"}));
  f.list.set(500, "down");
  // A failed fetch yields no names at all, not stale ones.
  EXPECT_TRUE(joinedVPNNetworkNames(*f.t.app).empty());
}

// The refresh logs a route warning with the routes as a bracketed list of quoted strings.
TEST(VPNNetworkRefresh, RouteWarningIsLoggedOnceWithItsRoutes) {
  test::LogCapture log;
  RowsFixture f;
  f.t.writeInstallFile("netbird_status.json",
                       R"({"installed":true,"connected":true,"netbird_ip":"100.64.0.5"})");
  // The client's address sits on utun3, and that interface owns none of the routes.
  f.t.app->vpn.interfaceForIP = [](const std::string&) { return std::string("utun3"); };
  f.t.app->vpn.interfaceOwnsCIDR = [](const std::string&, const std::string&) { return false; };
  f.t.app->vpn.routeInterface = [](const std::string& a) {
    return std::string(a == "10.2.0.1" ? "en0" : "utun3");
  };
  f.list.set(200,
             R"([{"id":3,"name":"Lab","state":"connected","routes":["10.1.0.0/16","10.2.0.0/16","a\"b"]}])");
  refreshVPNNetworks(*f.t.app);
  refreshVPNNetworks(*f.t.app);
  // The second refresh sees the same hash, so it neither rebuilds the rows nor logs the warning
  // again.
  EXPECT_EQ(log.sink->count("vpn_route_collision"), 1) << "an unchanged list is not logged again";
  EXPECT_TRUE(
      log.sink->contains(R"(vpn_route_collision network_id=3 routes=["10.1.0.0/16" "10.2.0.0/16" "a\"b"] )"
                         R"(warning="NetBird route 10.2.0.0/16 is not selected; traffic uses en0")"))
      << log.sink->all();
  EXPECT_EQ(f.rowTitles().at(1), "Lab ⚠");
}

TEST(VPNNetworkRefresh, HostNameIsOneEscapedQueryValue) {
  RowsFixture f;
  f.list.set(200, "[]");
  ASSERT_TRUE(fetchVPNNetworks(*f.t.app).ok());
  const auto req = f.list.server.seen().at(0);
  EXPECT_EQ(req.path, "/api/agent/vpn/networks") << "trailing slashes of the server URL dropped";
  // The host name is one escaped query value, and no other argument is added.
  EXPECT_EQ(req.args, (std::vector<std::pair<std::string, std::string>>{{"hostname", "mac & co"}}));
}

TEST(VPNNetworkRefresh, SameIDTwiceShowsBothRowsAndKeepsTheLater) {
  RowsFixture f;
  // Two entries share id 7: both are drawn, and the id map keeps the later one.
  f.list.set(200, R"([{"id":7,"name":"A","state":"connectable"},{"id":7,"name":"B","state":"connectable"}])");
  refreshVPNNetworks(*f.t.app);
  EXPECT_EQ(f.rowTitles(), (std::vector<std::string>{"── Networks ──", "A", "B"}));
  EXPECT_EQ(f.t.app->vpn.vpnMenuItemsByID.at(7).title(), "B");
}

TEST(VPNNetworkRefresh, ServerDrivenSectionRowsAndClicks) {
  RowsFixture f;
  systray::Item section = f.t.tray.addMenuItem("Networks", "");
  f.list.set(500, "down");
  // Rendering into a server-driven section draws nothing when the fetch fails.
  renderVPNNetworksSection(*f.t.app, section);
  EXPECT_TRUE(f.t.tray.snapshot().find("Networks")->children.empty()) << "a server error draws no rows";

  f.list.set(200, kTwo);
  renderVPNNetworksSection(*f.t.app, section);
  std::vector<std::string> titles;
  const systray::Snapshot snap = f.t.tray.snapshot();
  for (const auto& c : snap.find("Networks")->children) titles.push_back(c.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Head Office", "Lab — Pending approval"}));
  EXPECT_EQ(f.t.app->tasks.active(), 0) << "a row that nobody clicks holds no task";
  // A click on a row starts its action: leaving Head Office reaches the server.
  systray::Item row = f.t.app->vpn.vpnMenuItemsByID.at(1);
  // The test polls until the row's click listener is attached before clicking.
  ASSERT_TRUE(test::eventually([&] { return f.t.tray.listenerCount(row.id()) == 1; }));
  EXPECT_EQ(f.t.tray.click(row.id()), systray::ClickResult::Delivered);
  // The action runs apart from the click, so the test polls until the leave POST for network 1
  // appears.
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& r : f.list.server.seen())
      if (r.method == "POST" && r.path == "/api/agent/vpn/networks/1/leave") return true;
    return false;
  }));
}

TEST(VPNNetworkRefresh, NotConfiguredSendsNothing) {
  RowsFixture f;
  // An empty hostname counts as not configured, so the fetch fails before sending anything.
  f.t.writeInstallFile("config.json", R"({"server_url":"http://127.0.0.1:1","api_key":"k","hostname":""})");
  EXPECT_EQ(fetchVPNNetworks(*f.t.app).error, "agent not configured");
  EXPECT_TRUE(f.list.server.seen().empty());
}

}  // namespace
}  // namespace vt
