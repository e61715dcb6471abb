// The real tray under Xvfb with the popover switched on and the server's menu active: a left
// click on the status item opens the card under it with the server's networks in it, a right or
// middle click on a row does nothing, a left click on one of its rows runs the row's action
// (joins that network) and closes it, and Escape closes a card too; a slow server does not hold
// the card back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

struct Frame {
  int x = -1, y = -1, w = 0, h = 0;
};

// The card's window while it is on screen.
std::optional<Frame> cardFrame(const Harness& h) {
  std::string ids;
  if (h.runOnDisplay({"xdotool", "search", "--onlyvisible", "--name", "Vantor Agent popover"}, &ids) != 0)
    return std::nullopt;
  std::istringstream in(ids);
  std::string id;
  if (!(in >> id)) return std::nullopt;
  std::string geometry;
  if (h.runOnDisplay({"xdotool", "getwindowgeometry", "--shell", id}, &geometry) != 0) return std::nullopt;
  auto value = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + key.size() + 1);
  };
  Frame f{value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
  if (f.w <= 0 || f.h <= 0) return std::nullopt;
  return f;
}

bool joinedWarehouse(const Harness& h) {
  return !h.requests("server", "/api/agent/vpn/networks/2/join").empty();
}

TEST(PopoverE2E, LeftClickOpensTheCardOnlyALeftClickOnARowRunsItEscapeCloses) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  HarnessOptions opt;
  opt.env["VT_TRAY_APPKIT_POPOVER"] = "1";
  opt.standinArgs.push_back("--menu-v2-active");
  Harness h(opt);
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  ASSERT_TRUE(h.waitForLog("appkit-popover: installed macOS tray tap renderer")) << h.diagnostics();

  ASSERT_TRUE(h.clickStatusItem()) << h.diagnostics();
  std::optional<Frame> card;
  ASSERT_TRUE(Harness::waitFor([&] { return (card = cardFrame(h)).has_value(); }, 15s)) << h.diagnostics();
  EXPECT_EQ(card->w, 420);
  EXPECT_TRUE(h.openMenus().empty() || h.openMenus().size() == 1) << "the left click opens no menu";
  const std::string shot = h.workDir() + "/popover.png";
  EXPECT_TRUE(h.screenshot(shot)) << h.diagnostics();
  if (const char* keep = std::getenv("VT_E2E_POPOVER_SCREENSHOT"))
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);

  // The stand-in's menu: account 78, separator 12, "Support" 30 with three rows of 42, "Install
  // Software..." and "Backup Now", "VPN" 30 with its toggle row, then the server's networks under
  // "Networks" 30: "Head Office" (joined) and "Warehouse", which a click joins.
  const int backupMid = 9 + 78 + 12 + 30 + 3 * 42 + 42 + 21;
  const int warehouseMid = 9 + 78 + 12 + 30 + 3 * 42 + 2 * 42 + 30 + 42 + 30 + 42 + 21;
  ASSERT_LT(warehouseMid, card->h);
  const std::string x = std::to_string(card->x + 200);

  // A right or a middle click on a row is no click: nothing runs and the card stays open, so the
  // left click after them finds its row.
  h.runOnDisplay(
      {"xdotool", "mousemove", "--sync", x, std::to_string(card->y + backupMid), "click", "3", "click", "2"});
  h.runOnDisplay({"xdotool", "mousemove", "--sync", x, std::to_string(card->y + warehouseMid), "click", "1"});
  EXPECT_TRUE(Harness::waitFor([&] { return joinedWarehouse(h); }, 15s)) << h.diagnostics();
  EXPECT_TRUE(Harness::waitFor([&] { return !cardFrame(h); }, 10s)) << "a row click closes the card";
  EXPECT_TRUE(h.requests("server", "/api/agent/backup-now").empty()) << "no backup was asked for";

  ASSERT_TRUE(h.clickStatusItem()) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor([&] { return cardFrame(h).has_value(); }, 15s)) << h.diagnostics();
  h.runOnDisplay({"xdotool", "key", "Escape"});
  EXPECT_TRUE(Harness::waitFor([&] { return !cardFrame(h); }, 10s)) << "Escape closes the card";

  // A slow server does not hold the card back: with the menu and the networks answering only
  // after 20 s, the card opens at once, as tall as before, its networks rows as last fetched.
  const int fullHeight = card->h;
  auto slow = [](const char* path) {
    return Json{{"server", "server"}, {"method", "GET"}, {"path", path}, {"delay_ms", 20000}};
  };
  ASSERT_TRUE(
      h.setScript({{"rules", Json::array({slow("/api/agent/menu/v2"), slow("/api/agent/vpn/networks")})}}))
      << h.diagnostics();
  ASSERT_TRUE(h.clickStatusItem()) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor([&] { return (card = cardFrame(h)).has_value(); }, 15s)) << h.diagnostics();
  EXPECT_EQ(card->h, fullHeight);
}

}  // namespace
}  // namespace vt::e2e
