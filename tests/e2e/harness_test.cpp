// The real tray against the stand-in agent and server, in a network namespace of its own.
#include "e2e/harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

namespace vt::e2e {
namespace {

using ::testing::HasSubstr;

TEST(HarnessTest, TrayStartsAgainstTheStandIn) {
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  // A stand-in outside the namespace on the agent's port, when it is free: the tray must not
  // reach it.
  test::TempDir outsideDir;
  standin::Options outsideOptions;
  outsideOptions.installDir = outsideDir.path();
  standin::StandIn outside(outsideOptions);
  bool outsideUp = true;
  try {
    outside.start();
  } catch (const std::exception&) {
    outsideUp = false;
  }

  Harness h;
  std::string err;
  ASSERT_TRUE(h.start(&err)) << err;
  ASSERT_TRUE(h.waitForLog("Vantor Tray v1.18.37 starting (pid=")) << h.diagnostics();
  EXPECT_TRUE(h.trayRunning()) << h.diagnostics();

  // The stand-in's files are the ones the tray reads, and its API answers inside the namespace:
  // the first status refresh reports the tray's health to the agent with the token.
  EXPECT_THAT(h.installFile("config.json"), HasSubstr(h.serverURL()));
  ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("agent", "/tray-health").empty(); }, 30s))
      << h.diagnostics();
  auto health = h.requests("agent", "/tray-health").front();
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("X-VT-Local-Token") + "\n", h.installFile("local-control.token"));
  EXPECT_THAT(health.body, HasSubstr("\"tray_version\":\"1.18.37\""));
  if (outsideUp) {
    // Other tests may use the port outside at the same time; only this tray's token tells.
    for (const auto& r : outside.requests())
      EXPECT_NE(r.header("X-VT-Local-Token") + "\n", h.installFile("local-control.token"))
          << "a request left the namespace: " << r.path;
  }

  // On the virtual display the status item sits in the tray host and opens its menu.
  if (h.usesVirtualDisplay()) {
    ASSERT_TRUE(h.clickStatusItem()) << h.diagnostics();
    ASSERT_TRUE(Harness::waitFor([&] { return !h.openMenus().empty(); }, 10s)) << h.diagnostics();
    const std::string shot = h.workDir() + "/menu.png";
    EXPECT_TRUE(h.screenshot(shot)) << h.diagnostics();
    if (const char* keep = std::getenv("VT_E2E_SCREENSHOT"))
      std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  }

  if (std::getenv("VT_E2E_VERBOSE")) std::cerr << h.diagnostics();
  h.stop();
  EXPECT_FALSE(h.trayRunning());
  EXPECT_TRUE(h.trayExitStatus().has_value());
}

}  // namespace
}  // namespace vt::e2e
