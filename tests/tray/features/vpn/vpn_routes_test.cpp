#include "features/vpn/vpn_routes.h"

#include <gtest/gtest.h>

#include <map>

#include "services/app.h"
#include "support/fakes.h"
#include "support/log_capture.h"

namespace vt {
namespace {

using test::TestApp;

TEST(VPNRoutes, ProbeAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.20.0.0/16", "10.20.0.1"},
      {" 10.20.5.7/24 ", "10.20.5.1"},
      {"192.168.1.9/32", "192.168.1.9"},
      {"0.0.0.0/0", "0.0.0.1"},
      {"fd00::/8", ""},
      {"10.0.0.0", ""},
      {"10.0.0.0/33", ""},
      {"10.0.0.0/x", ""},
      {"", ""},
  };
  for (const auto& [route, want] : cases) {
    const VPNProbe p = vpnRouteProbeAddress(route);
    EXPECT_EQ(p.ok, !want.empty()) << route;
    EXPECT_EQ(p.address, want) << route;
  }
}

// Fake lookups: NetBird's address sits on utun3; each probe address is carried by the named
// interface; en0 holds 192.168.1.20.
VPNRouteLookups fakeLookups(std::map<std::string, std::string> carriers, std::string nbIf = "utun3") {
  VPNRouteLookups l;
  l.interfaceForIP = [nbIf](const std::string& ip) { return ip == "100.64.0.5" ? nbIf : std::string(); };
  l.routeInterface = [carriers](const std::string& a) {
    auto it = carriers.find(a);
    return it == carriers.end() ? std::string() : it->second;
  };
  l.interfaceOwnsCIDR = [](const std::string& ifname, const std::string& route) {
    return ifname == "en0" && route == "192.168.1.0/24";
  };
  return l;
}

TEST(VPNRoutes, WarningTable) {
  struct Case {
    const char* name;
    std::vector<std::string> routes;
    std::map<std::string, std::string> carriers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"carried by NetBird", {"10.1.0.0/16"}, {{"10.1.0.1", "utun3"}}, ""},
      {"another tunnel",
       {"10.1.0.0/16"},
       {{"10.1.0.1", "utun7"}},
       "another tunnel (utun7) owns 10.1.0.0/16; NetBird uses utun3"},
      {"local network of the carrier", {"192.168.1.0/24"}, {{"192.168.1.1", "en0"}}, ""},
      {"another interface",
       {"10.1.0.0/16"},
       {{"10.1.0.1", "en0"}},
       "NetBird route 10.1.0.0/16 is not selected; traffic uses en0"},
      {"no route at all", {"10.1.0.0/16"}, {}, "NetBird route 10.1.0.0/16 is not selected"},
      {"first fine, second owned",
       {"10.1.0.0/16", "10.2.0.0/16"},
       {{"10.1.0.1", "utun3"}, {"10.2.0.1", "utun9"}},
       "another tunnel (utun9) owns 10.2.0.0/16; NetBird uses utun3"},
      {"first problem hides later ones",
       {"10.1.0.0/16", "10.2.0.0/16"},
       {{"10.2.0.1", "utun9"}},
       "NetBird route 10.1.0.0/16 is not selected"},
      {"unusable routes skipped", {"fd00::/8", "junk"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vpnRouteWarningFor(c.routes, "100.64.0.5", fakeLookups(c.carriers)), c.want);
  }
  EXPECT_EQ(vpnRouteWarningFor({"10.1.0.0/16"}, "100.64.0.9", fakeLookups({})), "")
      << "NetBird's address on no interface";
}

vpnNetwork connectedWith(std::vector<std::string> routes, std::string state = "connected") {
  vpnNetwork n;
  n.id = 1;
  n.state = std::move(state);
  n.routes = std::move(routes);
  return n;
}

TEST(VPNRoutes, AnnotateOnlyWhileNetBirdIsUp) {
  TestApp t;
  App& app = *t.app;
  const VPNRouteLookups l = fakeLookups({});
  int probes = 0;
  app.vpn.interfaceForIP = l.interfaceForIP;
  app.vpn.interfaceOwnsCIDR = l.interfaceOwnsCIDR;
  app.vpn.routeInterface = [&probes](const std::string&) {
    ++probes;
    return std::string("en1");
  };
  const std::vector<vpnNetwork> rows = {connectedWith({"10.1.0.0/16"}),
                                        connectedWith({"10.1.0.0/16"}, "connectable")};

  // No status file, or NetBird not connected: no warnings and no lookups.
  EXPECT_EQ(annotateVPNRouteOwnership(app, rows)[0].RouteWarning, "");
  t.writeInstallFile("netbird_status.json",
                     R"({"installed":true,"connected":false,"netbird_ip":"100.64.0.5"})");
  EXPECT_EQ(annotateVPNRouteOwnership(app, rows)[0].RouteWarning, "");
  EXPECT_EQ(probes, 0);

  t.writeInstallFile("netbird_status.json",
                     R"({"installed":true,"connected":true,"netbird_ip":"100.64.0.5"})");
  auto out = annotateVPNRouteOwnership(app, rows);
  EXPECT_EQ(out[0].RouteWarning, "NetBird route 10.1.0.0/16 is not selected; traffic uses en1");
  EXPECT_EQ(out[1].RouteWarning, "") << "only connected rows are checked";
}

// Every route is checked, however many there are: one lookup per distinct address per fetch,
// until the fetch's time budget is spent; what is left then is logged once as not checked.
TEST(VPNRoutes, EveryRouteIsCheckedWithinTheBudget) {
  test::LogCapture log;
  TestApp t;
  App& app = *t.app;
  t.writeInstallFile("netbird_status.json",
                     R"({"installed":true,"connected":true,"netbird_ip":"100.64.0.5"})");
  const VPNRouteLookups l = fakeLookups({});
  app.vpn.interfaceForIP = l.interfaceForIP;
  app.vpn.interfaceOwnsCIDR = l.interfaceOwnsCIDR;
  std::vector<std::string> asked;
  Duration each = Duration::zero();
  // NetBird carries every route but the last network's, which another tunnel owns.
  app.vpn.routeInterface = [&](const std::string& address) {
    asked.push_back(address);
    t.clock.advance(each);
    return std::string(address == "10.99.0.1" ? "utun9" : "utun3");
  };
  // 100 networks over 50 distinct routes, then that last one.
  std::vector<vpnNetwork> many;
  for (int i = 0; i < 100; ++i) many.push_back(connectedWith({"10." + std::to_string(i % 50) + ".0.0/16"}));
  many.push_back(connectedWith({"10.99.0.0/16"}));
  auto out = annotateVPNRouteOwnership(app, many);
  EXPECT_EQ(asked.size(), 51u) << "one lookup per distinct address";
  EXPECT_EQ(out.back().RouteWarning, "another tunnel (utun9) owns 10.99.0.0/16; NetBird uses utun3");
  EXPECT_FALSE(log.sink->contains("vpn_route_check"));

  // Lookups of 3 s each against a 10 s budget: four are made (at 0, 3, 6 and 9 s), the other
  // 47 distinct addresses are left unchecked, without warnings, and logged once.
  asked.clear();
  each = 3s;
  app.vpn.vpnRouteCheckBudget = 10s;
  out = annotateVPNRouteOwnership(app, many);
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(out.back().RouteWarning, "") << "not checked, not guessed";
  EXPECT_EQ(log.sink->count("vpn_route_check"), 1);
  EXPECT_TRUE(log.sink->contains("vpn_route_check result=incomplete checked=4 unchecked=47 budget_ms=10000"));
}

// The system lookup gets the per-lookup time-out, cut to what is left of the budget.
TEST(VPNRoutes, LookupTimeOutsComeOutOfTheBudget) {
  TestApp t;
  App& app = *t.app;
  t.writeInstallFile("netbird_status.json",
                     R"({"installed":true,"connected":true,"netbird_ip":"100.64.0.5"})");
  const VPNRouteLookups l = fakeLookups({});
  app.vpn.interfaceForIP = l.interfaceForIP;
  app.vpn.interfaceOwnsCIDR = l.interfaceOwnsCIDR;
  app.vpn.vpnRouteLookupTimeout = 5s;
  app.vpn.vpnRouteCheckBudget = 7s;
  t.runner.setScript([&t](const CommandSpec&) {
    t.clock.advance(4s);
    return test::RecordingRunner::success("interface: utun3\n");
  });
  annotateVPNRouteOwnership(app, {connectedWith({"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"})});
  const auto runs = t.runner.callsTo("/sbin/route");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].job.timeout, 5s);
  EXPECT_EQ(runs[1].job.timeout, 3s);
}

// A system lookup that takes the given time, or is ended by its time-out when that is shorter.
test::RecordingRunner::Script lookupsTaking(FakeClock& clock, Duration each, std::string carrier) {
  return [&clock, each, carrier](const CommandSpec& job) {
    if (job.timeout < each) {
      clock.advance(job.timeout);
      CommandResult r;
      r.started = true;
      r.timedOut = true;
      r.error = "signal: killed";
      return r;
    }
    clock.advance(each);
    return test::RecordingRunner::success("interface: " + carrier + "\n");
  };
}

// A lookup that the budget's remainder cut short is not a failed lookup: its route is not
// checked, never flagged and not counted as checked. A lookup that ran out its own time-out is.
TEST(VPNRoutes, ALookupCutShortByTheBudgetIsNotChecked) {
  test::LogCapture log;
  TestApp t;
  App& app = *t.app;
  t.writeInstallFile("netbird_status.json",
                     R"({"installed":true,"connected":true,"netbird_ip":"100.64.0.5"})");
  const VPNRouteLookups l = fakeLookups({});
  app.vpn.interfaceForIP = l.interfaceForIP;
  app.vpn.interfaceOwnsCIDR = l.interfaceOwnsCIDR;

  // 200 routes carried by NetBird at 0.3 s a lookup: 33 fit the 10 s budget whole, the 34th is
  // ended by the 0.1 s left, the other 166 are not looked up at all.
  t.runner.setScript(lookupsTaking(t.clock, 300ms, "utun3"));
  std::vector<vpnNetwork> rows;
  for (int i = 0; i < 200; ++i) {
    rows.push_back(
        connectedWith({"10." + std::to_string(i / 100) + "." + std::to_string(i % 100) + ".0/24"}));
    rows.back().id = i;
  }
  auto out = annotateVPNRouteOwnership(app, rows);
  const auto runs = t.runner.callsTo("/sbin/route");
  ASSERT_EQ(runs.size(), 34u);
  EXPECT_EQ(runs.back().job.timeout, 100ms);
  for (const vpnNetwork& n : out) EXPECT_EQ(n.RouteWarning, "") << "network " << n.id;
  EXPECT_TRUE(
      log.sink->contains("vpn_route_check result=incomplete checked=33 unchecked=167 budget_ms=10000"));

  // A lookup that runs out its own 5 s is a failed lookup, with the budget to spare or not.
  for (const Duration budget : {Duration(10s), Duration(5s)}) {
    SCOPED_TRACE(budget.count());
    t.runner.clear();
    t.runner.setScript(lookupsTaking(t.clock, 6s, "utun3"));
    app.vpn.vpnRouteCheckBudget = budget;
    out = annotateVPNRouteOwnership(app, {connectedWith({"10.1.0.0/16", "10.2.0.0/16"})});
    EXPECT_EQ(out[0].RouteWarning, "NetBird route 10.1.0.0/16 is not selected");
    EXPECT_EQ(t.runner.callsTo("/sbin/route").size(), 1u);
  }
}

TEST(VPNRoutes, SystemLookups) {
  EXPECT_EQ(vpnInterfaceForIP("127.0.0.1"), "lo");
  EXPECT_EQ(vpnInterfaceForIP("not an address"), "");
  EXPECT_TRUE(vpnInterfaceOwnsCIDR("lo", "127.0.0.0/8"));
  EXPECT_FALSE(vpnInterfaceOwnsCIDR("lo", "10.0.0.0/8"));
  EXPECT_FALSE(vpnInterfaceOwnsCIDR("no-such-if", "127.0.0.0/8"));

  TestApp t;
  t.runner.setScript([](const CommandSpec&) {
    return test::RecordingRunner::success(
        "   route to: 10.1.0.1\n  gateway: 10.0.0.1\n  interface: utun4  \n");
  });
  EXPECT_EQ(vpnDarwinRouteInterface(*t.app, "10.1.0.1"), "utun4");
  const auto runs = t.runner.callsTo("/sbin/route");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].job.args, (std::vector<std::string>{"-n", "get", "-inet", "10.1.0.1"}));
  EXPECT_GT(runs[0].job.timeout.count(), 0);
  t.runner.setScript([](const CommandSpec&) { return test::RecordingRunner::failure(1, "interface: en0"); });
  EXPECT_EQ(vpnDarwinRouteInterface(*t.app, "10.1.0.1"), "");
}

}  // namespace
}  // namespace vt
