// The real tray under Xvfb without the server-driven menu: the agent's menu.json entries appear at
// the bottom of the menu, a click on a link entry opens its address, a click on a ticket entry
// opens the server's ticket form, and a changed file is drawn again on the next refresh tick.
#include <gtest/gtest.h>

#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

TEST(LegacyMenuE2E, FileEntriesAppearAndOpenTheirLink) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h;
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  h.writeInstallFile("menu.json", R"([{"action":"info","label":"Managed by Example IT"},
    {"action":"url","label":"Company Portal","value":"https://portal.example/home"}])");
  ASSERT_TRUE(h.waitForLog("Dynamic menu loaded: 2 items", 15s)) << h.diagnostics();

  Desktop desk(h);
  ASSERT_TRUE(desk.choose({"Company Portal"})) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor([&] { return opened(h, "https://portal.example/home"); }, 10s))
      << h.diagnostics();

  h.writeInstallFile("menu.json", R"([{"action":"url","label":"Wiki","value":"https://wiki.example/"}])");
  ASSERT_TRUE(h.waitForLog("Dynamic menu loaded: 1 items", 15s)) << h.diagnostics();
  ASSERT_TRUE(desk.menuClosed());
  ASSERT_TRUE(desk.choose({"Wiki"})) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor([&] { return opened(h, "https://wiki.example/"); }, 10s)) << h.diagnostics();
}

TEST(LegacyMenuE2E, TicketEntryOpensTheTicketForm) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h;
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  h.writeInstallFile("menu.json", R"([{"action":"ticket","label":"Report a Problem"}])");
  ASSERT_TRUE(h.waitForLog("Dynamic menu loaded: 1 items", 15s)) << h.diagnostics();

  Desktop desk(h);
  ASSERT_TRUE(desk.choose({"Report a Problem"})) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor([&] { return opened(h, h.serverURL() + "/tickets/new?token="); }, 15s))
      << h.diagnostics();
  auto tokens = h.requests("server", "/api/agent/ticket-token");
  ASSERT_EQ(tokens.size(), 1u);
  auto body = Json::parse(tokens[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << tokens[0].body;
  EXPECT_EQ(body["hostname"], "standin-mac");
  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "Opening ticket form in your browser"); }, 5s))
      << h.diagnostics();
  EXPECT_EQ(h.trayLog().find("not available in this build"), std::string::npos);
}

}  // namespace
}  // namespace vt::e2e
