// The real tray tells the agent it is alive: a report after every status refresh, and with the
// agent's API down the same facts merged into status.json, every other key kept.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "e2e/harness.h"

namespace vt::e2e {
namespace {

TEST(HealthE2E, AgentReceivesReportsWithThePidAndStartTime) {
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  HarnessOptions o;
  o.virtualDisplay = false;
  Harness h(o);
  const int64_t before = unixNow();
  ASSERT_TRUE(h.start()) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("agent", "/tray-health").empty(); }, 30s))
      << h.diagnostics();

  const auto report = h.requests("agent", "/tray-health").front();
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.status, 200) << "the token was accepted";
  EXPECT_FALSE(report.header("X-VT-Local-Token").empty());
  EXPECT_EQ(report.header("Content-Type"), "application/json");
  auto body = Json::parse(report.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << report.body;
  EXPECT_EQ(body["tray_version"], "1.18.37");
  EXPECT_EQ(body["tray_pid"], h.trayPid());
  ASSERT_TRUE(body["tray_started_at"].is_number_integer()) << report.body;
  EXPECT_GE(body["tray_started_at"].get<int64_t>(), before - 1);
  EXPECT_LE(body["tray_started_at"].get<int64_t>(), unixNow());
  EXPECT_EQ(body["watchdog_included"], false);
  EXPECT_EQ(body["watchdog_ok"], true);
  h.stop();
}

// An idle tray does not open a new connection to the agent for every report: the reports of
// several refresh ticks arrive on fewer connections than there are reports.
TEST(HealthE2E, ReportsReuseTheConnectionToTheAgent) {
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  HarnessOptions o;
  o.virtualDisplay = false;
  Harness h(o);
  ASSERT_TRUE(h.start()) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor([&] { return h.requests("agent", "/tray-health").size() >= 4; }, 60s))
      << h.diagnostics();
  const auto reports = h.requests("agent", "/tray-health");
  std::set<int> connections;
  for (const auto& r : reports) {
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.clientPort, 0);
    connections.insert(r.clientPort);
  }
  EXPECT_LT(connections.size(), reports.size()) << "every report came on a connection of its own";
  h.stop();
}

TEST(HealthE2E, WithTheAgentAPIDownStatusFileGainsTheFacts) {
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  HarnessOptions o;
  o.virtualDisplay = false;
  Harness h(o);
  ASSERT_TRUE(h.start()) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("agent", "/tray-health").empty(); }, 30s))
      << h.diagnostics();

  // The agent stops answering and stops writing status.json; what it last wrote loses the
  // facts its own API had put there, so only the tray's merge can bring them back.
  ASSERT_TRUE(h.setScript({{"agent_answering", false}, {"status_refreshing", false}})) << h.diagnostics();
  auto status = Json::parse(h.installFile("status.json"), nullptr, false);
  ASSERT_TRUE(status.is_object()) << h.installFile("status.json");
  status.erase("tray_pid");
  status.erase("tray_started_at");
  status.erase("watchdog_ok");
  status["support_note"] = "kept by the merge";
  h.writeInstallFile("status.json", status.dump());

  Json merged;
  ASSERT_TRUE(Harness::waitFor(
      [&] {
        merged = Json::parse(h.installFile("status.json"), nullptr, false);
        return merged.is_object() && merged.contains("tray_pid");
      },
      30s))
      << h.installFile("status.json") << "\n"
      << h.diagnostics();
  EXPECT_EQ(merged["tray_pid"], h.trayPid());
  EXPECT_TRUE(merged["tray_started_at"].is_number_integer());
  EXPECT_FALSE(merged.contains("watchdog_ok")) << "the watchdog is off";
  EXPECT_FALSE(merged.contains("tray_version"));
  for (auto it = status.begin(); it != status.end(); ++it)
    EXPECT_EQ(merged[it.key()], it.value()) << it.key();
  EXPECT_FALSE(std::filesystem::exists(h.installDir() + "/.status.json.tray-tmp"))
      << "no temporary file left";
  h.stop();
}

}  // namespace
}  // namespace vt::e2e
