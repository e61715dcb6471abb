/*
 * Tests the per-drive pending-operation table. A user claim takes a drive for 15 seconds and
 * returns a token, and an agent report refreshes the entry's operation and time but keeps the
 * claimant's token. Reconcile merges the operation from the agent's status file with what the
 * table holds. All times are offsets from the fake clock's t0, so each freshness edge is probed to
 * the millisecond.
 */
#include "features/clouddrive/pending.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace vt {
namespace {

using test::TestApp;

// Members are initialized in declaration order, so t must stay first: app and t0 are both read
// from it.
struct PendingTest : ::testing::Test {
  TestApp t;
  App& app = *t.app;
  MonoTime t0 = t.clock.mono();
};

TEST_F(PendingTest, ClaimsAreExclusiveForFifteenSeconds) {
  // An empty drive id or an empty operation is refused outright.
  EXPECT_FALSE(claimCloudDrivePending(app, "", "connecting", t0).ok);
  EXPECT_FALSE(claimCloudDrivePending(app, "d1", "", t0).ok);

  PendingClaim first = claimCloudDrivePending(app, "d1", "connecting", t0);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.token, 1u) << "the first token is 1";
  // At 15 s minus 1 ms the first claim is still fresh, so a claim on the same drive fails whatever
  // its operation.
  EXPECT_FALSE(claimCloudDrivePending(app, "d1", "disconnecting", t0 + 15s - 1ms).ok)
      << "second claim refused";
  EXPECT_FALSE(claimCloudDrivePending(app, " d1 ", "disconnecting", t0 + 1s).ok) << "the same drive, trimmed";
  EXPECT_TRUE(claimCloudDrivePending(app, "d2", "connecting", t0).ok) << "another drive";
  // A read at exactly 15 s still reports the claim, yet the claim at the same instant just below
  // replaces it: reads count the 15th second as fresh, claims do not.
  EXPECT_EQ(getCloudDrivePendingAt(app, "d1", t0 + 15s), "connecting");

  PendingClaim later = claimCloudDrivePending(app, "d1", "disconnecting", t0 + 15s);
  ASSERT_TRUE(later.ok) << "a claim is fresh for 15 seconds only";
  // first.token no longer owns the entry, because the later claim replaced it.
  clearCloudDrivePending(app, "d1", first.token);
  EXPECT_EQ(getCloudDrivePendingAt(app, "d1", t0 + 16s), "disconnecting") << "a stale token clears nothing";
  clearCloudDrivePending(app, "d1", later.token);
  EXPECT_EQ(getCloudDrivePendingAt(app, "d1", t0 + 16s), "");
}

TEST_F(PendingTest, AgentReportsKeepTheClaimantsToken) {
  PendingClaim claim = claimCloudDrivePending(app, "d1", "connecting", t0);
  // The report at 10 s restarts the 15 s window, so the entry is still fresh at 20 s and still
  // blocks new claims.
  setCloudDriveAgentPendingAt(app, "d1", "waiting_for_vpn", t0 + 10s);
  EXPECT_EQ(getCloudDrivePendingAt(app, "d1", t0 + 20s), "waiting_for_vpn") << "refreshed by the report";
  EXPECT_FALSE(claimCloudDrivePending(app, "d1", "disconnecting", t0 + 20s).ok);
  // The token from the claim still clears the entry after the report, because reports never change
  // the owner.
  clearCloudDrivePending(app, "d1", claim.token);
  EXPECT_EQ(getCloudDrivePendingAt(app, "d1", t0 + 20s), "") << "the claimant still owns the entry";

  setCloudDriveAgentPendingAt(app, "d3", "working", t0);
  // A report left alone for more than 15 s reads as empty, with no claim involved.
  EXPECT_EQ(getCloudDrivePendingAt(app, "d3", t0 + 15s + 1ms), "") << "an old report goes stale";
  // Reports with an empty id or an empty operation are ignored, so d4 stays empty.
  setCloudDriveAgentPendingAt(app, "", "working", t0);
  setCloudDriveAgentPendingAt(app, "d4", "", t0);
  EXPECT_EQ(getCloudDrivePendingAt(app, "d4", t0), "");
}

TEST_F(PendingTest, ReconcileWithTheAgentsFile) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string op;
    Duration at;
    // want is what reconcile returns; after is what a plain read then returns, showing whether
    // reconcile stored or dropped the entry.
    std::string want, after;  // the answer, then what a plain read gives at the same time
  };
  const std::vector<Case> cases = {
      {"no entry, agent idle", [] {}, "", 0s, "", ""},
      {"agent busy records it", [] {}, " reconnecting ", 0s, "reconnecting", "reconnecting"},
      {"fresh claim not yet shown", [&] { claimCloudDrivePending(app, "d", "connecting", t0); }, "", 14s,
       "connecting", "connecting"},
      {"claim older than 15 s", [&] { claimCloudDrivePending(app, "d", "connecting", t0); }, "", 16s, "", ""},
      {"agent showed it and is idle again: finished",
       [&] {
         // The report at 1 s marks the claim as seen by the agent, so an idle agent at 2 s means
         // it finished. The unseen claim in the 14 s case survives an idle agent instead.
         claimCloudDrivePending(app, "d", "connecting", t0);
         setCloudDriveAgentPendingAt(app, "d", "connecting", t0 + 1s);
       },
       "", 2s, "", ""},
      {"agent's operation wins over the claim", [&] { claimCloudDrivePending(app, "d", "connecting", t0); },
       "waiting_for_route", 1s, "waiting_for_route", "waiting_for_route"},
  };
  // Every case uses drive "d", so the table is emptied under its mutex first to keep one case's
  // entry out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(app.cloudDrive.pendingMu);
      app.cloudDrive.pending.clear();
    }
    c.setup();
    // op stands for the operation in the agent's file. In the second case " reconnecting " comes
    // back trimmed and is also stored.
    EXPECT_EQ(reconcileCloudDrivePending(app, "d", c.op, t0 + c.at), c.want);
    EXPECT_EQ(getCloudDrivePendingAt(app, "d", t0 + c.at), c.after);
  }
}

}  // namespace
}  // namespace vt
