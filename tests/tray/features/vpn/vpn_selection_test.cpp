/*
 * Tests how the tray keeps the NetBird client's selected networks in line with the rows the server
 * reports as connected. vpnNetworkSelectionArgs builds the "networks select -a" or "networks
 * deselect" argument list. reconcileVPNNetworkSelections compares desired ids with the tracked set
 * and a stored signature to decide which commands to run. applyVPNNetworkSelectionRetry repeats a
 * join while the route is not available. execNetbirdNetworkSelection runs the CLI through the
 * app's runner and shortens its error. FakeClient replaces app.vpn.vpnSelectionExec so the tests
 * see exact argument lists without running a client.
 */
#include "features/vpn/vpn_selection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "services/app.h"
#include "support/fakes.h"
#include "support/log_capture.h"

namespace vt {
namespace {

using test::TestApp;

// State defaults to connected; a connectable row contributes no ids, as the first reconcile shows.
vpnNetwork connected(int64_t id, std::vector<std::string> ids, std::string state = "connected") {
  vpnNetwork n;
  n.id = id;
  n.state = std::move(state);
  n.netbird_network_ids = std::move(ids);
  return n;
}

// A NetBird client that records its arguments and answers from a list (then succeeds).
struct FakeClient {
  // mu guards runs and answers because the retry test calls the hook from a std::async thread.
  std::mutex mu;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> answers;
  void install(App& app) {
    app.vpn.vpnSelectionExec = [this](const std::vector<std::string>& args) {
      std::lock_guard lock(mu);
      runs.push_back(args);
      // An empty string is a successful run. Each queued answer is used once, in order, as that
      // run's error text.
      if (answers.empty()) return std::string();
      std::string a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
};

TEST(VPNSelection, Args) {
  // Ids are trimmed and empty ones dropped, but the repeated "a" is kept here, unlike in
  // reconcile.
  EXPECT_EQ(vpnNetworkSelectionArgs("join", {" a ", "", "b", "a"}).args,
            (std::vector<std::string>{"networks", "select", "-a", "a", "b", "a"}));
  EXPECT_EQ(vpnNetworkSelectionArgs("leave", {"a"}).args,
            (std::vector<std::string>{"networks", "deselect", "a"}));
  // Only blank ids means nothing to run, which is not treated as an error.
  const auto none = vpnNetworkSelectionArgs("join", {" ", ""});
  EXPECT_TRUE(none.args.empty());
  EXPECT_TRUE(none.error.empty());
  EXPECT_EQ(vpnNetworkSelectionArgs("toggle", {"a"}).error,
            "unsupported NetBird network selection action \"toggle\"");
  // Ids reach the client only as plain words.
  test::LogCapture log;
  // "-rf" would read as an option and the second id holds an escape byte. Either makes the whole
  // call fail, and the refused id is logged in quotes.
  EXPECT_FALSE(vpnNetworkSelectionArgs("join", {"ok", "-rf"}).error.empty());
  EXPECT_FALSE(vpnNetworkSelectionArgs("join", {"a\x1b[2Jb"}).error.empty());
  EXPECT_TRUE(log.sink->contains("vpn_network_selection refused id=\"-rf\""));
}

TEST(VPNSelection, ReconcileSelectsDesiredAndDeselectsStale) {
  TestApp t;
  App& app = *t.app;
  FakeClient client;
  client.install(app);

  // Nothing connected, nothing tracked: stored without a run, then the signature stops it.
  reconcileVPNNetworkSelections(app, {connected(1, {"x"}, "connectable")});
  EXPECT_TRUE(client.runs.empty());
  EXPECT_FALSE(app.vpn.vpnSelectionSignature.empty());
  // Both desired lists are empty, so the second call matches the stored signature and no command
  // runs.
  reconcileVPNNetworkSelections(app, {});
  EXPECT_TRUE(client.runs.empty());

  // Repeats, blanks and empty ids collapse; a hostile id is left out.
  test::LogCapture log;
  // Here the refused id is only left out and logged, while the remaining ids still run, whereas
  // vpnNetworkSelectionArgs fails the whole call.
  reconcileVPNNetworkSelections(app, {connected(1, {"nb-a", " nb-a ", "", "-rf"}), connected(2, {"nb-b"})});
  ASSERT_EQ(client.runs.size(), 1u);
  EXPECT_EQ(client.runs[0], (std::vector<std::string>{"networks", "select", "-a", "nb-a", "nb-b"}));
  EXPECT_TRUE(log.sink->contains("refused id=\"-rf\""));
  // Refused ids do not count toward the desired list, so it matches the last one and the signature
  // blocks a second run.
  reconcileVPNNetworkSelections(app, {connected(1, {"nb-a", "-rf"}), connected(2, {"nb-b"})});
  EXPECT_EQ(client.runs.size(), 1u) << "same desired list: no run";

  // Network 2 went away: its id is deselected, then the rest selected.
  reconcileVPNNetworkSelections(app, {connected(1, {"nb-a"})});
  ASSERT_EQ(client.runs.size(), 3u);
  EXPECT_EQ(client.runs[1], (std::vector<std::string>{"networks", "deselect", "nb-b"}));
  EXPECT_EQ(client.runs[2], (std::vector<std::string>{"networks", "select", "-a", "nb-a"}));
  EXPECT_EQ(app.vpn.vpnTrackedSelectedIDs, (std::set<std::string>{"nb-a"}));
}

TEST(VPNSelection, FailedJoinStoresNothingSoTheNextFetchRetries) {
  test::LogCapture log;
  TestApp t;
  App& app = *t.app;
  FakeClient client;
  client.install(app);
  // A permission error is not a "not available" answer, so it is not retried (retry=false). The
  // signature stays empty, so the identical second call runs again, succeeds and stores it.
  client.answers = {"exit status 1: permission denied"};
  reconcileVPNNetworkSelections(app, {connected(1, {"nb-a"})});
  EXPECT_EQ(log.sink->count("retry=false"), 1);
  EXPECT_TRUE(log.sink->contains(
      "vpn_network_selection action=reconcile result=error error=\"exit status 1: permission denied\""));
  EXPECT_TRUE(app.vpn.vpnSelectionSignature.empty());
  reconcileVPNNetworkSelections(app, {connected(1, {"nb-a"})});
  EXPECT_EQ(client.runs.size(), 2u);
  EXPECT_FALSE(app.vpn.vpnSelectionSignature.empty());
}

TEST(VPNSelection, JoinRetriesWhileTheRouteIsNotAvailable) {
  test::LogCapture log;
  TestApp t;
  App& app = *t.app;
  FakeClient client;
  client.install(app);
  // All three answers contain "not available", ignoring case, so each is retried; the fourth run
  // gets the empty success answer.
  client.answers = {"network nb-a is not available", "Network is NOT available yet", "is not available"};
  const MonoTime start = t.clock.mono();
  auto done = std::async(std::launch::async, [&] {
    return applyVPNNetworkSelectionRetry(app, "join", {"nb-a"}, app.vpn.vpnSelectionRetryDelays);
  });
  // Move the clock to each wake-up of the retry.
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    t.clock.advanceToNextWake();
  EXPECT_EQ(done.get(), "");
  EXPECT_EQ(client.runs.size(), 4u);
  EXPECT_EQ(log.sink->count("retry=true"), 3);
  EXPECT_TRUE(log.sink->contains("vpn_network_selection action=join attempt=1/5 retry=true"));
  EXPECT_EQ(t.clock.mono() - start, 3400ms);

  // A leave that meets it counts as done, silently.
  client.answers = {"route is not available"};
  const size_t lines = log.sink->size();
  EXPECT_EQ(applyVPNNetworkSelectionRetry(app, "leave", {"nb-a"}, app.vpn.vpnSelectionRetryDelays), "");
  EXPECT_EQ(log.sink->size(), lines);
}

TEST(VPNSelection, ClientRunCutsItsOutput) {
  test::TempDir bin;
  // netbirdCandidates is emptied, so the CLI must be found through PATH. The relative entry ahead
  // of the temporary directory does not block that.
  const std::string cli = bin.write("netbird", "#!/bin/sh\n");
  ::chmod(cli.c_str(), 0755);
  TestApp t({{"PATH", "relative:" + bin.path()}});
  App& app = *t.app;
  app.vpn.netbirdCandidates = {};
  EXPECT_EQ(vpnNetbirdCLIPath(app), cli);
  t.runner.setScript(
      [](const CommandSpec&) { return test::RecordingRunner::failure(1, "  " + std::string(300, 'e')); });
  EXPECT_EQ(execNetbirdNetworkSelection(app, {"networks", "select", "-a", "x"}),
            "exit status 1: " + std::string(240, 'e'));
  const auto runs = t.runner.callsTo("netbird");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_GT(runs[0].job.timeout.count(), 0) << "a hung client is ended";
  // Output that is only whitespace leaves just the exit status.
  t.runner.setScript([](const CommandSpec&) { return test::RecordingRunner::failure(2, " \n"); });
  EXPECT_EQ(execNetbirdNetworkSelection(app, {"x"}), "exit status 2");

  TestApp none(std::map<std::string, std::string>{{"PATH", "/nonexistent"}});
  none.app->vpn.netbirdCandidates = {};
  // With no CLI found, the fixed "not installed" message is returned.
  EXPECT_EQ(execNetbirdNetworkSelection(*none.app, {"x"}), "NetBird CLI is not installed");
}

TEST(VPNSelection, CompactError) {
  // Prefixes such as "exit status 1:" and "Error:" are stripped, a multi-error list gives its item
  // text, and blank input gives an empty result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"exit status 1: Error: network nb-a not found", "network nb-a not found"},
      {"1 error occurred:\n\t* first problem\n\n", "first problem"},
      {"head\n  ** exit status 1: the cause  \n1 error occurred:\n   \n", "the cause"},
      {"\n\n", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(compactVPNError(in), want) << in;
  // When nothing is left to extract, the text comes back unchanged. 190 'y' plus " error
  // occurred:" is cut to 177 'y' plus "..." (180 characters).
  const std::string only = "x error occurred:";
  EXPECT_EQ(compactVPNError(only), only);
  const std::string longText = std::string(190, 'y') + " error occurred:";
  EXPECT_EQ(compactVPNError(longText), std::string(177, 'y') + "...");
}

TEST(VPNSelection, TrackAddsAndRemoves) {
  TestApp t;
  App& app = *t.app;
  app.vpn.vpnSelectionSignature = "sig";
  // Ids are trimmed and empty ones ignored; join adds and leave removes. The signature is cleared
  // so the next reconcile cannot skip its run.
  trackVPNSelectedIDs(app, "join", {" a ", "b", ""});
  trackVPNSelectedIDs(app, "leave", {"b"});
  EXPECT_EQ(app.vpn.vpnTrackedSelectedIDs, (std::set<std::string>{"a"}));
  EXPECT_TRUE(app.vpn.vpnSelectionSignature.empty());
}

}  // namespace
}  // namespace vt
