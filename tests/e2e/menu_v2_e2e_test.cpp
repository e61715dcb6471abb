// The real tray under Xvfb with the server's menu: switched on by the stand-in server while the
// tray runs, taken from the disk when the server fails at the next start, and joined at the top by
// the user's open tickets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

// A server menu whose first entry opens a page below the server.
Json serverMenu() {
  auto node = [](const char* key, const char* kind, const char* label, const char* action,
                 const char* value) {
    return Json{{"key", key}, {"kind", kind}, {"label", label}, {"action", action}, {"value", value}};
  };
  Json tree = Json::array({node("portal", "url", "Open Portal", "", "/portal/home"),
                           node("sync", "item", "Sync Now", "agent.sync_now", "")});
  return Json{{"schema", 2}, {"active", true}, {"menu_hash", "e2e-1"}, {"menu_tree", tree}};
}

// Opens the menu and clicks its first entry.
void clickFirstEntry(const Harness& h) {
  Desktop desk(h);
  ASSERT_TRUE(desk.openMenu()) << h.diagnostics();
  desk.keys("Down Return");
}

TEST(MenuV2E2E, ServerSwitchesItsMenuOnWhileTheTrayRuns) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(withoutOpenTickets());
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  EXPECT_EQ(h.trayLog().find("menu-v2 active"), std::string::npos);

  h.setScript({{"server_state", {{"menu_v2", serverMenu()}}}});
  // The loop asks every 5 s, answered from its 30-second memory cache in between.
  ASSERT_TRUE(h.waitForLog("menu-v2 live-flip: activated (server=true, 2 items)", 60s)) << h.diagnostics();

  // The built-in items are gone: the first entry is now the server's page.
  ASSERT_NO_FATAL_FAILURE(clickFirstEntry(h));
  EXPECT_TRUE(Harness::waitFor([&] { return opened(h, h.serverURL() + "/portal/home"); }, 10s))
      << h.diagnostics();
}

TEST(MenuV2E2E, LastGoodMenuFromDiskWhenTheServerFails) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  std::string cache;
  {
    HarnessOptions o;
    o.script = {{"server_state", {{"menu_v2", serverMenu()}}}};
    Harness first(o);
    ASSERT_NO_FATAL_FAILURE(startForMenus(first));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_TRUE(first.waitForLog("menu-v2 active (server=true): 2 top-level items")) << first.diagnostics();
    ASSERT_TRUE(Harness::waitFor([&] { return !first.homeFile(".vt-agent/menu-v2-cache.json").empty(); }));
    cache = first.homeFile(".vt-agent/menu-v2-cache.json");
  }

  HarnessOptions o;
  o.script = {{"server_failing", true}};
  Harness h(o);
  ::mkdir(h.home().c_str(), 0700);
  ::mkdir((h.home() + "/.vt-agent").c_str(), 0700);
  std::ofstream(h.home() + "/.vt-agent/menu-v2-cache.json") << cache;
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  ASSERT_TRUE(h.waitForLog("menu-v2: using last known-good cached menu after fetch failure: http 503"))
      << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("menu-v2 active (server=true): 2 top-level items")) << h.diagnostics();

  ASSERT_NO_FATAL_FAILURE(clickFirstEntry(h));
  EXPECT_TRUE(Harness::waitFor([&] { return opened(h, h.serverURL() + "/portal/home"); }, 10s))
      << h.diagnostics();
}

// The stand-in's user is linked and has one open ticket: its entry stays above the server's menu,
// and a click on it opens the user's ticket list.
TEST(MenuV2E2E, OpenTicketsBesideTheServersMenu) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  HarnessOptions o;
  o.script = {{"server_state", {{"menu_v2", serverMenu()}}}};
  Harness h(o);
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  ASSERT_TRUE(h.waitForLog("menu-v2 active (server=true): 2 top-level items")) << h.diagnostics();
  // The first poll sets the count, then remembers the user's tickets in the state file.
  ASSERT_TRUE(
      Harness::waitFor([&] { return !h.homeFile(".vt-agent/ticket-notify-state.json").empty(); }, 30s))
      << h.diagnostics();

  ASSERT_NO_FATAL_FAILURE(clickFirstEntry(h));
  ASSERT_TRUE(Harness::waitFor([&] { return opened(h, h.serverURL() + "/tickets?launch="); }, 10s))
      << h.diagnostics();
  auto launches = h.requests("server", "/api/agent/tickets/launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_FALSE(Json::parse(launches[0].body, nullptr, false).contains("ticket_id")) << launches[0].body;
  EXPECT_FALSE(opened(h, h.serverURL() + "/portal/home"));
}

}  // namespace
}  // namespace vt::e2e
