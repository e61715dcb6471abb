/*
 * Tests the VPN row helpers. vpnNetworkActionKind turns a row's state, UI phase and UI action into
 * the action a click sends, plus its success text. State overrides from rememberVPNNetworkState
 * and phases from setVPNNetworkUI are laid over freshly fetched rows until they expire or the
 * server agrees. A TestApp with a fake clock drives each expiry by advancing monotonic time.
 */
#include "features/vpn/vpn_row_state.h"

#include <gtest/gtest.h>

#include "services/app.h"
#include "support/fakes.h"

namespace vt {
namespace {

using test::TestApp;

// Every row is named "Net", which the expected success texts embed. An empty phase or action means
// no UI overlay.
vpnNetwork row(int64_t id, std::string state, std::string phase = "", std::string action = "") {
  vpnNetwork n;
  n.id = id;
  n.name = "Net";
  n.state = std::move(state);
  n.UIPhase = std::move(phase);
  n.UIAction = std::move(action);
  return n;
}

TEST(VPNActionKind, Table) {
  struct Case {
    vpnNetwork n;
    std::string action;
    std::string success;
  };
  const std::string joinText = "Connected to Net.", leaveText = "Disconnected from Net.",
                    requestText = "Access to Net requested — an admin must approve.";
  // A "failed" phase retries its recorded action whatever the state, or falls back to join when
  // none is recorded. Busy phases give no action. Otherwise the state decides: available requests,
  // connected leaves, connectable joins. An unknown phase such as "weird" is ignored.
  const std::vector<Case> cases = {
      {row(1, "connectable", "failed", "leave"), "leave", leaveText},
      {row(1, "connected", "failed", "request"), "request", requestText},
      {row(1, "available", "failed", "join"), "join", joinText},
      {row(1, "available", "failed", ""), "join", joinText},
      {row(1, "connected", "connecting", "join"), "", ""},
      {row(1, "connectable", "disconnecting", "leave"), "", ""},
      {row(1, "available"), "request", requestText},
      {row(1, "connected"), "leave", leaveText},
      {row(1, "connectable"), "join", joinText},
      {row(1, "connectable", "weird"), "join", joinText},
      {row(1, "pending"), "", ""},
      {row(1, "archived"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n.state + "/" + c.n.UIPhase + "/" + c.n.UIAction);
    const VPNActionKind k = vpnNetworkActionKind(c.n);
    // ok is true exactly when an action is expected, so a row with no action also has empty
    // success text.
    EXPECT_EQ(k.ok, !c.action.empty());
    EXPECT_EQ(k.action, c.action);
    EXPECT_EQ(k.successText, c.success);
  }
}

TEST(VPNRowState, OverridesLastUntilExpiryOrTheServerCatchesUp) {
  TestApp t;
  App& app = *t.app;
  // Network 1's fetched row says connectable, so its override wins. Network 2's fetched row
  // already says connected, so its override is removed on the first apply.
  rememberVPNNetworkState(app, 1, "connected");
  rememberVPNNetworkState(app, 2, "connected");
  auto apply = [&](std::vector<vpnNetwork> rows) {
    std::lock_guard lock(app.stateMu);
    // Expiry is checked against monotonic time only, which is why the wall-clock step below has no
    // effect.
    return applyVPNNetworkStateOverrides(std::move(rows), app.vpn.vpnStateOverrides, app.clock.mono());
  };
  auto rows = apply({row(1, "connectable"), row(2, "connected"), row(3, "available")});
  EXPECT_EQ(rows[0].state, "connected");
  EXPECT_TRUE(rows[0].joined);
  EXPECT_EQ(rows[2].state, "available");
  EXPECT_EQ(app.vpn.vpnStateOverrides.count(2), 0u) << "the server shows it: dropped";

  // At 44 s the override still holds. At 45 s (44 + 1) it has expired and is removed from the map,
  // not merely skipped.
  t.clock.advance(44s);
  EXPECT_EQ(apply({row(1, "connectable")})[0].state, "connected");
  // The wall clock jumping back does not stretch the override.
  t.clock.stepWall(-1h);
  t.clock.advance(1s);
  rows = apply({row(1, "connectable")});
  EXPECT_EQ(rows[0].state, "connectable");
  EXPECT_FALSE(rows[0].joined);
  EXPECT_TRUE(app.vpn.vpnStateOverrides.empty());
}

TEST(VPNRowState, PhasesExpireAndAFailedJoinClearsOnceSelected) {
  TestApp t;
  App& app = *t.app;
  setVPNNetworkUI(app, 1, "connecting", "join", "", vpnBusyPhaseTTL);
  setVPNNetworkUI(app, 2, "failed", "join", "no route", vpnFailedPhaseTTL);
  // Network 3 has a zero TTL, so its phase is still present after 91 s.
  setVPNNetworkUI(app, 3, "failed", "leave", "x", Duration::zero());  // no expiry

  auto rows = applyVPNNetworkUI(app, {row(1, "connectable"), row(2, "connectable"), row(3, "connected")},
                                app.clock.mono());
  EXPECT_EQ(rows[0].UIPhase, "connecting");
  EXPECT_EQ(rows[1].UIError, "no route");
  // At 46 s the failed phase (TTL 45 s) is gone while connecting (vpnBusyPhaseTTL) remains. At 91
  // s connecting has passed its 90 s as well.
  t.clock.advance(46s);
  rows = applyVPNNetworkUI(app, {row(1, "connectable"), row(2, "connectable")}, app.clock.mono());
  EXPECT_EQ(rows[0].UIPhase, "connecting");
  EXPECT_EQ(rows[1].UIPhase, "") << "failed lasts 45 s";
  t.clock.advance(45s);
  // Output follows input order, so rows[1] here is network 3.
  rows = applyVPNNetworkUI(app, {row(1, "connectable"), row(3, "connected")}, app.clock.mono());
  EXPECT_EQ(rows[0].UIPhase, "") << "connecting lasts 90 s";
  EXPECT_EQ(rows[1].UIPhase, "failed");

  setVPNNetworkUI(app, 4, "failed", "join", "x", vpnFailedPhaseTTL);
  setVPNNetworkUI(app, 5, "failed", "join", "x", vpnFailedPhaseTTL);
  // A failed join is cleared only when the fetched row is connected (network 4). Network 5 is
  // still connectable and keeps its failure, and network 3's failed leave stays although it is
  // connected.
  clearVPNNetworkFailedAfterSelect(app, {row(3, "connected"), row(4, "connected"), row(5, "connectable")});
  EXPECT_EQ(app.vpn.vpnUIStates.count(3), 1u) << "a failed leave stays";
  EXPECT_EQ(app.vpn.vpnUIStates.count(4), 0u);
  EXPECT_EQ(app.vpn.vpnUIStates.count(5), 1u);
}

}  // namespace
}  // namespace vt
