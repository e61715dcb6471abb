// The real tray under Xvfb with a huge server menu: a submenu of 2,200 clickable rows and a
// networks section of 3,000 networks. Drawn, they leave the tray with a few dozen threads, and a
// click on one of the rows is still served.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/menu_driver.h"
#include "e2e/tray_menus.h"

namespace vt::e2e {
namespace {

constexpr int kRows = 2200;
constexpr int kNetworks = 3000;
constexpr int kMostThreads = 64;

// "0001", ...: no title or address is the beginning of another.
std::string numbered(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d", i);
  return text;
}

// The threads of a process; -1 when it is gone.
int threadsOf(int pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

// Both lists are as long as they are while staying within what the tray decodes of one reply.
HarnessOptions hugeMenu() {
  Json rows = Json::array();
  for (int i = 1; i <= kRows; ++i)
    rows.push_back({{"kind", "url"}, {"label", "Row " + numbered(i)}, {"value", "/rows/" + numbered(i)}});
  Json tree =
      Json::array({Json{{"kind", "submenu"}, {"label", "Many Rows"}, {"children", std::move(rows)}},
                   Json{{"kind", "dynamic_section"}, {"label", "Networks"}, {"action", "vpn.networks"}}});
  Json networks = Json::array();
  for (int i = 1; i <= kNetworks; ++i) networks.push_back({{"id", i}, {"name", "Network " + numbered(i)}});
  HarnessOptions o = withoutOpenTickets();
  o.script["server_state"]["menu_v2"] =
      Json{{"schema", 2}, {"active", true}, {"menu_hash", "e2e-rows"}, {"menu_tree", std::move(tree)}};
  o.script["server_state"]["vpn_networks"] = std::move(networks);
  return o;
}

TEST(MenuRowsE2E, AHugeMenuHoldsFewThreadsAndServesAClick) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(hugeMenu());
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  // Logged once the first drawing is over, the networks' rows included. Sanitizer builds on a
  // loaded machine take long over so many rows.
  ASSERT_TRUE(h.waitForLog("menu-v2 active (server=true): 2 top-level items", 300s)) << h.diagnostics();
  int mostThreads = threadsOf(h.trayPid());

  // Every network has its row (the list was not refused as too large).
  {
    Desktop desk(h);
    std::vector<MenuEntry> networks;
    ASSERT_TRUE(desk.listSubmenu({"Networks"}, networks)) << h.diagnostics();
    EXPECT_EQ(networks.size(), static_cast<size_t>(kNetworks));
    EXPECT_TRUE(std::any_of(networks.begin(), networks.end(), [](const MenuEntry& e) {
      return e.title == "Network " + numbered(kNetworks) + " — Request access";
    })) << describe(networks);
    desk.keys("Escape Escape");
    ASSERT_TRUE(desk.menuClosed()) << h.diagnostics();
  }
  mostThreads = std::max(mostThreads, threadsOf(h.trayPid()));

  // The first row, right where its submenu opens.
  ASSERT_TRUE(Desktop(h).choose({"Many Rows", "Row 0001"})) << h.diagnostics();
  EXPECT_TRUE(Harness::waitFor([&] { return opened(h, h.serverURL() + "/rows/0001"); }, 60s))
      << h.diagnostics();
  mostThreads = std::max(mostThreads, threadsOf(h.trayPid()));

  // Counted at three moments (after the drawing, while the menu showed, after the click): never
  // a thread per row.
  EXPECT_GT(mostThreads, 0) << "the tray ended";
  EXPECT_LE(mostThreads, kMostThreads)
      << "threads of the tray with " << kRows << " rows and " << kNetworks << " networks drawn";
  EXPECT_TRUE(h.trayRunning()) << h.diagnostics();
}

}  // namespace
}  // namespace vt::e2e
