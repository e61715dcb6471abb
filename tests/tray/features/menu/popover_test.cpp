/*
 * Tests the popover card. `buildTrayPopoverRows` flattens a decoded menu into rows serialized by
 * `trayPopoverRowsJSON`. `trayPopoverNodeState` supplies live labels, and `trayPopoverEnabled`
 * reads the switch. `OpeningFixture` drives `showTrayPopover` against a loopback server and reads
 * the fake bridge's recorded show, update and hide calls. Clickable rows get ids "a1", "a2"… that
 * keep counting across openings for one app. `vt_tray_popover_clicked` resolves only the ids of
 * the newest opening.
 */
#include "features/menu/popover.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/digest.h"
#include "features/menu/menu_v2.h"
#include "platform/native_bridge.h"
#include "services/app.h"
#include "services/menu_icons.h"
#include "support/bridge/popover_bridge_fake.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/polling.h"
#include "wiring/ready.h"

namespace vt {
namespace {

// Wraps the tree in an active schema-2 reply and decodes it; a decode error fails the test, but
// the partly filled reply is still returned.
menuV2Resp menuOf(const std::string& tree) {
  menuV2Resp m;
  const std::string err = decodeMenuV2Resp(R"({"schema":2,"active":true,"menu_tree":)" + tree + "}", m);
  EXPECT_EQ(err, "");
  return m;
}

// Each call builds a fresh row list and issues new row ids from the same app.
std::string rowsOf(App& app, const std::string& tree, bool unlocked) {
  return trayPopoverRowsJSON(buildTrayPopoverRows(app, menuOf(tree), unlocked).rows);
}

// Exercises leading, doubled and trailing separators, padded labels, a profile node inside a
// submenu, an admin-only node, a blank label and a second profile node.
const std::string kTree = R"([
  {"kind":"separator"},
  {"key":"top","kind":"url","label":"  Portal  ","icon":"backup","value":"https://portal.example"},
  {"kind":"separator"},{"kind":"separator"},
  {"key":"tools","kind":"submenu","label":"Tools","children":[
     {"key":"profile.current_user","kind":"url","label":"Ann Example","subtitle":"ann@example.com",
      "value":" https://id.example/me "},
     {"key":"inventory","kind":"command","label":"Inventory","action":"diag.inventory","checked":true},
     {"key":"note","kind":"info","label":"Managed by IT"},
     {"key":"secret","kind":"command","label":"Admin only","require_admin":true},
     {"key":"empty-label","kind":"command","label":"  "}]},
  {"key":"profile.current_user","kind":"url","label":"Second profile node"},
  {"kind":"separator"}
])";

TEST(PopoverRowsModel, RowListForLockedAndUnlockedAdmin) {
  test::TestApp t;
  const std::string locked = rowsOf(*t.app, kTree, false);
  // The profile node becomes a leading account row followed by a separator. Edge separators are
  // dropped and doubled ones merged. "  Portal  " is trimmed. The submenu becomes a header with
  // depth-1 children. Info rows are disabled and get no id. A blank label falls back to the key.
  // The second profile node and the admin-only node are left out.
  EXPECT_EQ(
      locked,
      R"([{"id":"a1","role":"account","label":"Ann Example","enabled":true,"subtitle":"ann@example.com"},)"
      R"({"role":"separator","label":"","enabled":false},)"
      R"({"id":"a2","role":"item","label":"Portal","icon":"backup","enabled":true},)"
      R"({"role":"separator","label":"","enabled":false},)"
      R"({"role":"header","label":"Tools","enabled":false},)"
      R"({"id":"a3","role":"item","label":"Inventory","enabled":true,"checked":true,"depth":1},)"
      R"({"role":"item","label":"Managed by IT","enabled":false,"depth":1},)"
      R"({"id":"a4","role":"item","label":"empty-label","enabled":true,"depth":1}])");
  // Ids keep growing across openings; the admin node shows while unlocked.
  const std::string unlocked = rowsOf(*t.app, kTree, true);
  // The first id here is "a5" because "a1"–"a4" were used by the locked call.
  EXPECT_NE(unlocked.find(R"({"id":"a5","role":"account")"), std::string::npos) << unlocked;
  EXPECT_NE(unlocked.find(R"("label":"Admin only")"), std::string::npos) << unlocked;
}

// Without a value, the account row is disabled and gets no id.
TEST(PopoverRowsModel, AccountRowWithoutValueAndWithoutProfile) {
  test::TestApp t;
  EXPECT_EQ(
      rowsOf(*t.app, R"([{"key":"profile.current_user","kind":"url","label":"Ann"},
                                {"kind":"info","label":"x"}])",
             false),
      R"([{"role":"account","label":"Ann","enabled":false},{"role":"separator","label":"","enabled":false},)"
      R"({"role":"item","label":"x","enabled":false}])");
  // A blank label: no account row, and the node is still left out.
  EXPECT_EQ(rowsOf(*t.app, R"([{"key":"profile.current_user","kind":"url","label":" ","value":"https://x"},
                                {"kind":"info","label":"x"}])",
                   false),
            R"([{"role":"item","label":"x","enabled":false}])");
  // A tree of only a separator yields no rows at all.
  EXPECT_EQ(rowsOf(*t.app, R"([{"kind":"separator"}])", false), "[]");
}

TEST(PopoverRowsModel, LiveNodeStates) {
  test::TestApp t;
  struct Case {
    const char* netbird;  // netbird_status.json, nullptr: none
    const char* status;   // vpn.status label
    const char* toggle;   // vpn.toggle label
  } cases[] = {
      {nullptr, "VPN: —", "VPN Off"},
      {R"({"installed":false})", "VPN: not installed", "VPN Off"},
      {R"({"installed":true,"suspended":true,"connected":true})", "VPN: paused ()", "VPN Off"},
      {R"({"installed":true,"connected":true,"netbird_ip":"100.64.0.7"})", "VPN: connected (100.64.0.7)",
       "VPN On"},
      {R"({"installed":true,"connected":true})", "VPN: connected", "VPN On"},
      {R"({"installed":true,"error":"boom"})", "VPN: disconnected — boom", "VPN Off"},
      {R"({"installed":true})", "VPN: disconnected", "VPN Off"},
      {R"({"installed":true,"reason":"0123456789012345678901234567890123456789012345678901234567890"})",
       "VPN: disconnected — 012345678901234567890123456789012345678901234567890123456...", "VPN Off"},
  };
  // The last case shows the cut: the 61-character reason keeps its first 57 characters plus "...".
  // The toggle reads "VPN On" only when connected and not suspended.
  menuV2Node status, toggle;
  status.action = "vpn.status";
  toggle.action = "vpn.toggle";
  for (const Case& c : cases) {
    // Removed each round so that a case with no file really has none.
    std::remove(t.app->paths.netbirdStatusPath.c_str());
    if (c.netbird) t.writeInstallFile("netbird_status.json", c.netbird);
    const auto s = trayPopoverNodeState(*t.app, status);
    EXPECT_EQ(s.label, c.status);
    EXPECT_FALSE(s.enabled);
    const auto g = trayPopoverNodeState(*t.app, toggle);
    EXPECT_EQ(g.label, c.toggle);
    EXPECT_EQ(g.control, "switch");
    EXPECT_EQ(g.checked, std::string(c.toggle) == "VPN On");
    // For the toggle, `active` always equals `checked`.
    EXPECT_EQ(g.active, g.checked);
  }

  menuV2Node admin;
  admin.action = "admin.unlock";
  // While locked, the admin row reads "Locked" with the "lock" icon.
  EXPECT_EQ(trayPopoverNodeState(*t.app, admin).label, "Locked");
  EXPECT_EQ(trayPopoverNodeState(*t.app, admin).icon, "lock");
  {
    std::lock_guard lock(t.app->stateMu);
    t.app->adminUnlocked = true;
    t.app->adminUntil = t.clock.mono() + std::chrono::minutes(4) + std::chrono::seconds(30);
  }
  const auto a = trayPopoverNodeState(*t.app, admin);
  // Only the prefix is checked.
  EXPECT_EQ(a.label.rfind("Unlocked (", 0), 0u) << a.label;
  EXPECT_TRUE(a.active);
  EXPECT_EQ(a.icon, "lock-open");

  menuV2Node agent;
  agent.action = "agent.status";
  agent.label = "ignored";
  // The agent status row takes its live title and ignores the node's own label.
  EXPECT_EQ(trayPopoverNodeState(*t.app, agent).label, "Agent Info: unknown");
}

TEST(PopoverRowsModel, SectionsFromOtherFeatures) {
  test::TestApp t;
  // Without a networks hook, the section adds no rows.
  EXPECT_EQ(
      rowsOf(*t.app, R"([{"kind":"dynamic_section","action":"vpn.networks"},{"kind":"info","label":"x"}])",
             false),
      R"([{"role":"item","label":"x","enabled":false}])");
  // The expected rows below show the mapping. A connected network is enabled, active and checked.
  // "Lab", with a non-empty third field, is checked but disabled. A pending one is disabled. An
  // available one is plain and clickable.
  t.app->popover.hooks.vpnNetworks = [](App&) -> std::optional<std::vector<PopoverNetwork>> {
    return std::vector<PopoverNetwork>{{"Office", "connected", "", [] {}},
                                       {"Lab", "available", "connecting", [] {}},
                                       {"Pending", "pending", "", [] {}},
                                       {"Home", "available", "", [] {}}};
  };
  // With two open tickets, a ticket row and a separator go first. The networks section becomes a
  // depth-1 header under the "VPN" header, with its networks at depth 2.
  t.app->popover.hooks.openTicketCount = [](App&) { return 2; };
  EXPECT_EQ(
      rowsOf(*t.app, R"([{"kind":"submenu","label":"VPN","children":[
                                 {"kind":"dynamic_section","action":"vpn.networks"}]}])",
             false),
      R"([{"id":"a1","role":"item","label":"2 Open Tickets","icon":"ticket","enabled":true},)"
      R"({"role":"separator","label":"","enabled":false},)"
      R"({"role":"header","label":"VPN","icon":"vpn","enabled":false},)"
      R"({"role":"header","label":"Networks","icon":"vpn","enabled":false,"depth":1},)"
      R"({"id":"a2","role":"item","label":"Office","icon":"vpn","enabled":true,"active":true,"checked":true,"depth":2},)"
      R"({"role":"item","label":"Lab","icon":"vpn","enabled":false,"checked":true,"depth":2},)"
      R"({"role":"item","label":"Pending","icon":"vpn","enabled":false,"depth":2},)"
      R"({"id":"a3","role":"item","label":"Home","icon":"vpn","enabled":true,"depth":2}])");
  EXPECT_EQ(openTicketsLabel(1), "1 Open Ticket");
  EXPECT_EQ(openTicketsLabel(3), "3 Open Tickets");
}

// The table shows the rule. On-words (1, on, yes, true) and off-words (0, off, no, false) win over
// the marker, ignoring padding and case. Any other value, an empty one or none leaves the choice
// to the marker file.
TEST(PopoverSwitch, EnvironmentThenMarkerFile) {
  struct Case {
    const char* env;  // nullptr: unset
    bool marker, want;
  } cases[] = {
      {"1", false, true},    {" ON ", false, true},   {"yes", false, true},  {"true", false, true},
      {"off", true, false},  {"0", true, false},      {"No", true, false},   {"false", true, false},
      {"maybe", true, true}, {"maybe", false, false}, {nullptr, true, true}, {"", false, false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.env) env["VT_TRAY_APPKIT_POPOVER"] = c.env;
    test::TestApp t(env);
    if (c.marker) t.writeInstallFile("appkit_popover.enabled", "");
    EXPECT_EQ(trayPopoverEnabled(*t.app), c.want) << (c.env ? c.env : "unset") << " marker " << c.marker;
  }
}

// A stand-in management server for the menu request, with a scripted tree.
struct OpeningFixture : ::testing::Test {
  // Guards `tree` and `photos`, which the server thread reads while tests change them.
  std::mutex mu;
  std::string tree = R"([{"key":"p","kind":"url","label":"Portal","value":"https://portal.example/"}])";
  // A slow server: it answers only once the card is up (with the cached tree).
  std::atomic<bool> answerAfterShow{false};
  // Pictures by path, answered at once.
  std::map<std::string, std::string> photos;
  // Answers a known photo path with its PNG, and any other path with the current tree as a menu
  // reply.
  test::LoopbackServer server{[this](const test::LoopbackServer::Request& r) {
    if (answerAfterShow) test::eventually([] { return !test::popoverCalls().empty(); });
    std::lock_guard lock(mu);
    if (auto it = photos.find(r.path); it != photos.end())
      return test::LoopbackServer::Reply{200, it->second, "image/png"};
    return test::LoopbackServer::Reply{200, R"({"schema":2,"active":true,"menu_tree":)" + tree + "}"};
  }};
  // The environment switch is on, so the popover is enabled for every test here.
  test::TestApp t{{{"VT_TRAY_APPKIT_POPOVER", "1"}}};
  void SetUp() override {
    test::resetPopoverCalls();
    connectFeatures(*t.app);
    t.writeInstallFile("config.json",
                       R"({"server_url":")" + server.base() + R"(","api_key":"k","hostname":"mac1"})");
    t.app->menuV2Active = true;
    // A long wait for the server; tests that need the cached card first set it to zero.
    t.app->intervals.popoverCachedAfter = std::chrono::seconds(30);
  }
  void setTree(std::string s) {
    std::lock_guard lock(mu);
    tree = std::move(s);
  }
  std::vector<std::string> opened() {
    // Waits for running tasks so that click handlers have run before the recorded opens are read.
    t.app->tasks.wait();
    std::vector<std::string> out;
    for (const auto& c : t.runner.callsTo("open")) out.push_back(c.job.args.back());
    return out;
  }
};

TEST_F(OpeningFixture, LeftClickOpensTheCardAndARowClickRunsItsAction) {
  test::CapturedLog log;
  installTrayPopoverIfEnabled(*t.app);
  // The second install must change nothing, and the log must show a single install line.
  installTrayPopoverIfEnabled(*t.app);  // once only
  EXPECT_TRUE(t.tray.leftClick());
  ASSERT_TRUE(test::eventually([] { return !test::lastPopoverJSON().empty(); }));
  EXPECT_EQ(test::lastPopoverJSON(), R"([{"id":"a1","role":"item","label":"Portal","enabled":true}])");
  const std::string text = log.text();
  EXPECT_EQ(text.find("appkit-popover: installed macOS tray tap renderer"),
            text.rfind("appkit-popover: installed macOS tray tap renderer"));

  test::clickPopoverRow("a1");
  EXPECT_EQ(opened(), std::vector<std::string>{"https://portal.example/"});
  const auto calls = test::popoverCalls();
  ASSERT_EQ(calls.size(), 2u);  // show, then the hide of the portable side, on the card's road
  EXPECT_EQ(calls[1].kind, test::PopoverCall::Hide);
  EXPECT_EQ(calls[1].ctx, calls[0].ctx);
}

// Out of threads, a left click is lost on the GUI thread without harm, and an opening whose
// answer cannot have a task of its own waits for it itself.
TEST_F(OpeningFixture, RefusedTasksNeitherThrowOnTheClickNorHoldTheCardBack) {
  installTrayPopoverIfEnabled(*t.app);
  // Thread creation is refused, so the click cannot start the task that would open the card.
  t.threads.refuse(true);
  EXPECT_NO_THROW(EXPECT_TRUE(t.tray.leftClick()));
  EXPECT_TRUE(test::popoverCalls().empty());

  showTrayPopover(*t.app);  // on this test's thread, as on the task the click would have started
  t.threads.refuse(false);
  // The card still opens with the server's tree while threads are refused.
  EXPECT_EQ(test::lastPopoverJSON(), R"([{"id":"a1","role":"item","label":"Portal","enabled":true}])");
}

TEST_F(OpeningFixture, OnlyTheNewestOpeningsIdsResolve) {
  showTrayPopover(*t.app);
  setTree(R"([{"key":"w","kind":"url","label":"Wiki","value":"https://wiki.example/"}])");
  showTrayPopover(*t.app);
  // The second opening issued "a2", which makes "a1" stale.
  EXPECT_EQ(test::lastPopoverJSON(), R"([{"id":"a2","role":"item","label":"Wiki","enabled":true}])");
  const size_t calls = test::popoverCalls().size();
  vt_tray_popover_clicked(t.app.get(), "a1");  // a row of the first card
  vt_tray_popover_clicked(t.app.get(), "a9");  // never issued
  vt_tray_popover_clicked(t.app.get(), nullptr);
  vt_tray_popover_clicked(nullptr, "a2");
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(test::popoverCalls().size(), calls);  // not even a hide
  vt_tray_popover_clicked(t.app.get(), "a2");
  EXPECT_EQ(opened(), std::vector<std::string>{"https://wiki.example/"});
}

TEST_F(OpeningFixture, ASlowServerShowsTheCachedTreeFirstThenUpdates) {
  // With a zero wait, the cached tree is shown at once and the server's answer comes as an update.
  t.app->intervals.popoverCachedAfter = std::chrono::milliseconds(0);
  answerAfterShow = true;
  {
    std::lock_guard lock(t.app->stateMu);
    t.app->menuV2.cache = std::make_shared<const menuV2Resp>(menuOf(R"([{"kind":"info","label":"Cached"}])"));
  }
  showTrayPopover(*t.app);
  const auto calls = test::popoverCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, test::PopoverCall::Show);
  EXPECT_NE(calls[0].json.find("Cached"), std::string::npos);
  EXPECT_EQ(calls[1].kind, test::PopoverCall::Update);
  EXPECT_NE(calls[1].json.find("Portal"), std::string::npos);
}

// The sections that ask the server hold the card back no more than the menu does: past the wait,
// the card opens with the networks as last fetched and the photos already at hand, and is
// updated once the menu, the networks and the photo have come.
TEST_F(OpeningFixture, SlowSectionsOpenTheCardWithTheirLastRows) {
  auto picture = [](uint8_t shade) {
    const std::vector<uint8_t> pixels(4 * 4 * 4, shade);
    const std::vector<uint8_t> png = encodePNGRGBA(pixels.data(), 4, 4);
    return std::string(png.begin(), png.end());
  };
  auto treeWith = [](const std::string& path, const std::string& photo) {
    return R"([{"key":"profile.current_user","kind":"url","label":"Ann","profile_photo_url":")" + path +
           R"(","profile_photo_hash":")" + sha256Hex(photo) +
           R"("},{"kind":"dynamic_section","action":"vpn.networks"}])";
  };
  photos = {{"/a.png", picture(10)}, {"/b.png", picture(20)}};
  std::atomic<int> listed{0};
  t.app->popover.hooks.vpnNetworks = [&](App&) -> std::optional<std::vector<PopoverNetwork>> {
    if (listed++ == 0) return std::vector<PopoverNetwork>{{"Head Office", "connected", "", [] {}}};
    test::eventually([] { return !test::popoverCalls().empty(); });
    return std::vector<PopoverNetwork>{{"Branch", "connected", "", [] {}}};
  };
  // This first opening fetches photo "a" and lists "Head Office", leaving both at hand for later
  // quick cards.
  setTree(treeWith("/a.png", photos["/a.png"]));
  showTrayPopover(*t.app);
  ASSERT_NE(test::lastPopoverJSON().find("Head Office"), std::string::npos);

  // Menu, networks and the new photo all answer only once the card is up.
  test::resetPopoverCalls();
  t.app->intervals.popoverCachedAfter = std::chrono::milliseconds(0);
  answerAfterShow = true;
  setTree(treeWith("/b.png", photos["/b.png"]));
  {
    std::lock_guard lock(t.app->stateMu);
    // The cache now refers to "/b.png", which has never been fetched, so the quick card has no
    // picture for it.
    t.app->menuV2.cache = std::make_shared<const menuV2Resp>(menuOf(tree));
  }
  showTrayPopover(*t.app);
  const auto calls = test::popoverCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, test::PopoverCall::Show);
  EXPECT_NE(calls[0].json.find("Head Office"), std::string::npos) << calls[0].json;
  EXPECT_EQ(calls[0].json.find("image_data"), std::string::npos) << "a photo never fetched is not waited for";
  EXPECT_EQ(calls[1].kind, test::PopoverCall::Update);
  EXPECT_NE(calls[1].json.find("Branch"), std::string::npos) << calls[1].json;
  EXPECT_NE(calls[1].json.find(R"("image_data":"data:image/png;base64,)"), std::string::npos);

  // A photo fetched before is at hand for the quick card.
  test::resetPopoverCalls();
  // This opening uses the same zero wait. Photo "b" and the "Branch" list, both fetched by the
  // last opening, are at hand for its first call.
  showTrayPopover(*t.app);
  ASSERT_FALSE(test::popoverCalls().empty());
  EXPECT_NE(test::popoverCalls()[0].json.find(R"("image_data":"data:image/png;base64,)"), std::string::npos);
  EXPECT_NE(test::popoverCalls()[0].json.find("Branch"), std::string::npos);
}

TEST_F(OpeningFixture, NothingWithoutAUsableMenu) {
  test::CapturedLog log;
  // While the server menu is inactive, opening does nothing and logs nothing.
  t.app->menuV2Active = false;
  showTrayPopover(*t.app);
  EXPECT_TRUE(log.text().empty());
  t.app->menuV2Active = true;
  // An empty tree is not a usable menu: the opening is logged as unavailable, and no card is
  // shown.
  setTree("[]");
  showTrayPopover(*t.app);
  EXPECT_NE(log.text().find("appkit-popover: menu unavailable: <nil>"), std::string::npos) << log.text();
  EXPECT_TRUE(test::popoverCalls().empty());
}

TEST_F(OpeningFixture, TheAccountRowOpensOnlyWebAddresses) {
  test::CapturedLog log;
  // The account row is still shown for a file address, but clicking it opens nothing and logs the
  // refusal.
  setTree(R"([{"key":"profile.current_user","kind":"url","label":"Ann","value":"file:///etc/passwd"},
              {"key":"x","kind":"info","label":"x"}])");
  showTrayPopover(*t.app);
  ASSERT_NE(test::lastPopoverJSON().find(R"("id":"a1","role":"account")"), std::string::npos);
  vt_tray_popover_clicked(t.app.get(), "a1");
  EXPECT_TRUE(opened().empty());
  EXPECT_NE(log.text().find("appkit-popover: not opening \"file:///etc/passwd\""), std::string::npos);
}

}  // namespace
}  // namespace vt
