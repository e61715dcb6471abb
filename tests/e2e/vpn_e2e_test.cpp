// The real tray under Xvfb: a click on "Repair VPN" in the built-in VPN submenu reaches the
// stand-in agent, and the user is told the outcome.
#include <gtest/gtest.h>

#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

TEST(VPNE2E, RepairFromTheBuiltInMenuReachesTheAgent) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(withoutOpenTickets());
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  Desktop desk(h);
  ASSERT_TRUE(desk.choose({"VPN", "Repair VPN"})) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("Repair VPN triggered by user", 10s)) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("agent", "/netbird-repair").empty(); }, 10s))
      << h.diagnostics();
  const auto req = h.requests("agent", "/netbird-repair")[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.status, 200) << "the request carried the local-control token";
  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "Repair VPN — done"); }, 10s)) << h.diagnostics();
  EXPECT_TRUE(h.waitForLog("netbird-repair result (200): NetBird daemon restarted", 5s)) << h.diagnostics();
  // The agent did it: no administrator script ran.
  for (const auto& call : h.toolCalls("osascript"))
    EXPECT_EQ(call["args"].dump().find("administrator privileges"), std::string::npos);
}

// "Copy VPN IP" clicked twice within the 30 seconds in which a poller's notice would be held
// back: both clicks copy, and both are told.
TEST(VPNE2E, CopyVPNIPTwiceIsToldTwice) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(withoutOpenTickets());
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  std::vector<int64_t> toldAt;
  auto told = [&] {
    toldAt.clear();
    for (const auto& call : h.toolCalls("osascript")) {
      const std::string args = call["args"].dump();
      if (args.find("display notification") != std::string::npos &&
          args.find("100.92.14.7 copied to clipboard.") != std::string::npos)
        toldAt.push_back(call.value("time_ms", int64_t{0}));
    }
    return toldAt.size();
  };
  Desktop desk(h);
  ASSERT_TRUE(desk.choose({"VPN", "Copy VPN IP"})) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor([&] { return told() == 1; }, 10s)) << h.diagnostics();
  ASSERT_TRUE(desk.choose({"VPN", "Copy VPN IP"})) << h.diagnostics();
  EXPECT_TRUE(Harness::waitFor([&] { return told() == 2; }, 10s)) << h.diagnostics();
  ASSERT_EQ(toldAt.size(), 2u);
  EXPECT_LT(toldAt[1] - toldAt[0], 30'000) << "the second click came within the throttle's gap";
  EXPECT_EQ(h.toolCalls("pbcopy").size(), 2u);
}

}  // namespace
}  // namespace vt::e2e

namespace vt::e2e {
namespace {

bool netbirdRan(const Harness& h, const std::vector<std::string>& args) {
  for (const auto& call : h.toolCalls("netbird")) {
    if (call["args"].get<std::vector<std::string>>() == args) return true;
  }
  return false;
}

// The stand-in lists Head Office (connected), Warehouse (connectable), Finance (available) and
// Lab (pending): the rows appear under VPN, the joined network is selected in the NetBird
// client, and a click on Warehouse joins it on the server and in the client.
TEST(VPNE2E, NetworkRowsAndAJoin) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(withoutOpenTickets());
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("server", "/api/agent/vpn/networks").empty(); }, 20s))
      << h.diagnostics();
  EXPECT_TRUE(Harness::waitFor(
      [&] {
        return netbirdRan(h, {"networks", "select", "-a", "nb-head-office"});
      },
      10s))
      << h.diagnostics();

  Desktop desk(h);
  ASSERT_TRUE(desk.choose({"VPN", "Warehouse"})) << h.diagnostics();
  ASSERT_TRUE(
      Harness::waitFor([&] { return !h.requests("server", "/api/agent/vpn/networks/2/join").empty(); }, 10s))
      << h.diagnostics();
  // The join carries the agent's key, its host name and a request id, and no body.
  const standin::LoggedRequest join = h.requests("server", "/api/agent/vpn/networks/2/join")[0];
  EXPECT_EQ(join.method, "POST");
  const Json config = Json::parse(h.installFile("config.json"));
  EXPECT_EQ(join.header("X-API-Key"), config.value("api_key", "")) << join.toJson().dump();
  EXPECT_EQ(join.header("X-Hostname"), config.value("hostname", "")) << join.toJson().dump();
  EXPECT_FALSE(join.header("X-Request-ID").empty()) << join.toJson().dump();
  EXPECT_FALSE(join.hasHeader("Content-Type")) << join.toJson().dump();
  EXPECT_TRUE(join.body.empty());
  EXPECT_TRUE(Harness::waitFor(
      [&] {
        return netbirdRan(h, {"networks", "select", "-a", "nb-warehouse"});
      },
      10s))
      << h.diagnostics();
  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "Connected to Warehouse."); }, 10s))
      << h.diagnostics();
  EXPECT_TRUE(h.waitForLog("tray_vpn_action network_id=2 action=join", 5s)) << h.diagnostics();
}

// The server takes a join and breaks off its reply half way through the body: the tray sends the
// join once, not three times, and the user gets one notice.
TEST(VPNE2E, JoinWhoseReplyBreaksOffIsSentOnce) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  HarnessOptions o = withoutOpenTickets();
  o.script["rules"] = Json::array({Json{{"server", "server"},
                                        {"method", "POST"},
                                        {"path", "/api/agent/vpn/networks/2/join"},
                                        {"status", 200},
                                        {"body", R"({"ok":true,"status":"joined"})"},
                                        {"cut_after", 6}}});
  Harness h(o);
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  ASSERT_TRUE(Harness::waitFor(
      [&] {
        return netbirdRan(h, {"networks", "select", "-a", "nb-head-office"});
      },
      20s))
      << h.diagnostics();
  Desktop desk(h);
  ASSERT_TRUE(desk.choose({"VPN", "Warehouse"})) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("tray_vpn_action network_id=2 action=join elapsed_ms=", 20s)) << h.diagnostics();
  EXPECT_EQ(h.requests("server", "/api/agent/vpn/networks/2/join").size(), 1u) << h.diagnostics();
  EXPECT_NE(h.trayLog().find("action=join attempt=1/3 result=read_error retry=false http_status=200"),
            std::string::npos)
      << h.diagnostics();
  EXPECT_TRUE(Harness::waitFor(
      [&] { return notified(h, "Warehouse: could not reach server after 1 attempts"); }, 10s))
      << h.diagnostics();
  int notices = 0;
  for (const auto& call : h.toolCalls("osascript")) {
    const std::string args = call["args"].dump();
    if (args.find("display notification") != std::string::npos && args.find("Warehouse") != std::string::npos)
      ++notices;
  }
  EXPECT_EQ(notices, 1);
  EXPECT_FALSE(netbirdRan(h, {"networks", "select", "-a", "nb-warehouse"}))
      << "nothing is selected without the server's answer";
}

}  // namespace
}  // namespace vt::e2e
