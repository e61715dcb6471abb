/*
 * Tests drawing of the server-sent menu into the fake tray and the redraw loop around it. Each
 * test builds a `menuV2Resp` from `renderNode` trees. It hands the tree to `rebuildMenuV2`,
 * `menuV2Tick`, `activateMenuV2AtStart` or the built-in menu. Then it inspects the tray snapshot,
 * listener counts, recorded commands and logs. Admin unlock state and the menu cache sit in `App`
 * under `stateMu`, and every write to them takes that lock first. The loop tests put replies into
 * the cache so `menuV2Tick` reads them from memory rather than the network.
 */
#include "features/menu/menu_v2_render.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "base/digest.h"
#include "base/fileutil.h"
#include "features/menu/legacy_menu.h"
#include "features/menu/menu_v2_live.h"
#include "services/builtin_menu.h"
#include "services/menu_icons.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/polling.h"
#include "wiring/ready.h"

namespace vt {
namespace {

using test::eventually;

// Sets only the four string fields; every other node field keeps its default, and tests set flags,
// children and values on the result afterwards.
menuV2Node renderNode(std::string key, std::string kind, std::string label, std::string action = "") {
  menuV2Node n;
  n.key = std::move(key);
  n.kind = std::move(kind);
  n.label = std::move(label);
  n.action = std::move(action);
  return n;
}

// The expiry is measured on the app's monotonic clock, so `t.clock.advance` counts it down: a
// 5-minute unlock advanced by 4m30s leaves 30s.
void unlockAdmin(App& app, Duration for_) {
  std::lock_guard lock(app.stateMu);
  app.adminUnlocked = true;
  app.adminUntil = app.clock.mono() + for_;
}

// Looks only at top-level items and returns the first title match, while `Snapshot::find` also
// searches nested items.
const systray::ItemState* top(const systray::Snapshot& s, const std::string& title) {
  for (const auto& i : s.items)
    if (i.title == title) return &i;
  return nullptr;
}

// Takes the last argument of each recorded "open" call, or an empty string for a call without
// arguments, so there is one entry per call.
std::vector<std::string> openedLinks(test::RecordingRunner& r) {
  std::vector<std::string> out;
  for (const auto& c : r.callsTo("open")) out.push_back(c.job.args.empty() ? "" : c.job.args.back());
  return out;
}

TEST(MenuV2Render, NodeKinds) {
  test::TestApp t;
  App& app = *t.app;
  // Installed but not connected, so the "vpn.toggle" node below must come out as "VPN Off" and
  // unchecked even though the node itself says checked.
  t.writeInstallFile("netbird_status.json", R"({"installed":true,"connected":false})");

  menuV2Node admin = renderNode("admin", "submenu", "Admin Tools");
  admin.requireAdmin = true;
  admin.children = {renderNode("a1", "item", "Secret", "agent.sync_now")};
  menuV2Node sep = renderNode("s", "separator", "Not shown");
  sep.action = "agent.force_refresh";
  menuV2Node sw = renderNode("sw", "item", "Switch");
  sw.control = "switch";
  sw.checked = true;
  menuV2Node toggle = renderNode("vpn.toggle", "item", "VPN", "vpn.toggle");
  toggle.checkbox = true;
  toggle.checked = true;
  menuV2Node first = renderNode("i1", "submenu", "First");
  first.children = {renderNode("st1", "info", "status one", "agent.status")};
  menuV2Node second = renderNode("i2", "submenu", "Second");
  second.children = {renderNode("st2", "info", "status two", "agent.status")};
  menuV2Node folder = renderNode("f", "submenu", "Folder");
  folder.confirm = "Really?";
  folder.value = "https://x.example";
  menuV2Node section = renderNode("dyn", "dynamic_section", "Other Section", "other.section");
  menuV2Node unknown = renderNode("u", "", "Unknown kind");

  menuV2Resp reply;
  reply.schema = 2;
  reply.menuTree = {admin, sep, sw, toggle, first, second, folder, section, unknown};
  rebuildMenuV2(app, reply, false);

  const auto snap = t.tray.snapshot();
  // Drawn with the admin locked, so the admin-only submenu and its child are both missing.
  EXPECT_EQ(top(snap, "Admin Tools"), nullptr);
  EXPECT_EQ(snap.find("Secret"), nullptr);
  EXPECT_EQ(snap.find("Not shown"), nullptr);
  // A separator gets a fixed line title and is disabled whatever label and action the node
  // carries.
  const auto* separator = top(snap, "────────");
  ASSERT_NE(separator, nullptr);
  EXPECT_FALSE(separator->enabled);
  const auto* swItem = top(snap, "Switch");
  ASSERT_NE(swItem, nullptr);
  EXPECT_TRUE(swItem->checkable);
  EXPECT_TRUE(swItem->checked);
  // The toggle follows the NetBird file, not the node.
  const auto* vpn = snap.find("VPN Off");
  ASSERT_NE(vpn, nullptr);
  EXPECT_TRUE(vpn->checkable);
  EXPECT_FALSE(vpn->checked);
  // Of two nodes with one action, the later one gets the live title.
  EXPECT_NE(snap.find("status one"), nullptr);
  EXPECT_EQ(snap.find("status two"), nullptr);
  // The status node with the later position carries the live agent title, which is "unknown" here
  // because no agent data exists.
  EXPECT_NE(snap.find("Agent Info: unknown"), nullptr);
  EXPECT_FALSE(snap.find("status one")->enabled);
  const auto* sec = top(snap, "Other Section");
  ASSERT_NE(sec, nullptr);
  EXPECT_TRUE(sec->children.empty());

  // Only plain items listen for clicks; submenus and sections never do.
  const auto* unk = top(snap, "Unknown kind");
  ASSERT_NE(unk, nullptr);
  // Polled because click listeners are attached after the draw returns, not during it.
  EXPECT_TRUE(eventually([&] { return t.tray.listenerCount(unk->id) == 1; }));
  EXPECT_TRUE(eventually([&] { return t.tray.listenerCount(swItem->id) == 1; }));
  // "Folder" has a confirm text and a value, but it is a submenu, so no click is listened for.
  EXPECT_EQ(t.tray.listenerCount(top(snap, "Folder")->id), 0u);
  EXPECT_EQ(t.tray.listenerCount(sec->id), 0u);

  // Unlocked, the admin-only subtree is drawn.
  unlockAdmin(app, 5min);
  // After the unlock, the same reply redrawn with `true` as the last argument now shows the admin
  // child.
  rebuildMenuV2(app, reply, true);
  EXPECT_NE(t.tray.snapshot().find("Secret"), nullptr);
}

// A click passes the admin guard, then the confirm dialog, and is counted only when it reaches its
// action.
TEST(MenuV2Render, ClicksAreCheckedConfirmedCountedThenRun) {
  test::TestApp t;
  App& app = *t.app;
  connectFeatures(app);
  menuV2Node guarded = renderNode("g", "url", "Guarded");
  guarded.requireAdmin = true;
  guarded.value = "https://guarded.example";
  menuV2Node asks = renderNode("c", "url", "Asks");
  asks.confirm = "Open it?";
  asks.value = "https://asks.example";
  menuV2Resp reply;
  reply.schema = 2;
  reply.menuTree = {guarded, asks};
  unlockAdmin(app, 5min);
  rebuildMenuV2(app, reply, true);  // drawn while unlocked ...
  {
    std::lock_guard lock(app.stateMu);
    app.adminUnlocked = false;  // ... and locked before the click
  }
  // Reads a fresh snapshot on each call.
  auto idOf = [&](const char* title) { return t.tray.snapshot().find(title)->id; };
  // Waiting for the listener first avoids a click that arrives before registration and is dropped.
  auto clickWhenListening = [&](uint64_t id) {
    ASSERT_TRUE(eventually([&] { return t.tray.listenerCount(id) == 1; }));
    ASSERT_EQ(t.tray.click(id), systray::ClickResult::Delivered);
    ASSERT_TRUE(eventually([&] { return t.tray.listenerCount(id) == 1; }));  // handled, waiting again
  };

  clickWhenListening(idOf("Guarded"));
  // The guarded row is admin-only and the admin is now locked, so the click only shows a warning
  // through osascript and opens nothing.
  EXPECT_TRUE(eventually([&] { return !t.runner.callsTo("osascript").empty(); }));  // the warning
  EXPECT_TRUE(openedLinks(t.runner).empty());

  t.runner.clear();
  // The confirm dialog runs through osascript, and a failure with the cancel text counts as the
  // user saying no.
  t.runner.setScript([](const CommandSpec& job) {
    if (job.program == "osascript") return test::RecordingRunner::failure(1, "User canceled. (-128)");
    return test::RecordingRunner::success();
  });
  clickWhenListening(idOf("Asks"));
  EXPECT_TRUE(openedLinks(t.runner).empty());

  // An empty script makes every command succeed, so the confirm dialog is accepted and the link
  // opens.
  t.runner.setScript({});
  clickWhenListening(idOf("Asks"));
  EXPECT_TRUE(
      eventually([&] { return openedLinks(t.runner) == std::vector<std::string>{"https://asks.example"}; }));

  std::lock_guard lock(app.stateMu);
  // One count for "c": the refused guarded click and the cancelled confirm are not counted.
  EXPECT_EQ(app.menuV2.clickCounts, (std::map<std::string, int64_t>{{"c", 1}}));
}

TEST(MenuV2Render, RebuildRemovesOldItemsAndEndsTheirHandling) {
  test::TestApp t;
  App& app = *t.app;
  menuV2Resp reply;
  reply.schema = 2;
  menuV2Node sub = renderNode("s", "submenu", "Sub");
  sub.children = {renderNode("x", "item", "Nested", "agent.sync_now")};
  reply.menuTree = {renderNode("a", "item", "Top", "agent.force_refresh"), sub};
  rebuildMenuV2(app, reply, false);
  const uint64_t nested = t.tray.snapshot().find("Nested")->id;
  ASSERT_EQ(t.tray.listenerCount(nested), 1u);
  EXPECT_EQ(app.tasks.active(), 0) << "a row that nobody clicks holds no task";

  // A changed label changes the tree, so the whole menu is redrawn with new item ids.
  reply.menuTree[0].label = "Top 2";
  rebuildMenuV2(app, reply, false);
  const auto snap = t.tray.snapshot();
  ASSERT_EQ(snap.items.size(), 2u);
  EXPECT_EQ(snap.items[0].title, "Top 2");
  // The nested row is new, and its old id has lost its listener, so clicks on it are dropped.
  EXPECT_NE(snap.find("Nested")->id, nested);
  EXPECT_EQ(t.tray.listenerCount(nested), 0u);
  EXPECT_EQ(t.tray.click(nested), systray::ClickResult::Dropped);
  EXPECT_EQ(app.tasks.active(), 0);
}

// A rebuild waits for the network (the customer networks, a photo) before it touches the menu:
// meanwhile the old menu stays as it was, and then the old items give way to the new at once.
TEST(MenuV2Render, SlowSectionsAreFetchedBeforeTheMenuChanges) {
  // A 4×4 RGBA image with every byte 200 (64 bytes), encoded as PNG; `photo` holds the same bytes
  // as a string.
  const std::vector<uint8_t> pixels(4 * 4 * 4, 200);
  const std::vector<uint8_t> png = encodePNGRGBA(pixels.data(), 4, 4);
  const std::string photo(png.begin(), png.end());
  struct Case {
    const char* name;
    const char* slowPath;
  } cases[] = {{"networks", "/api/agent/vpn/networks"}, {"photo", "/photo.png"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The promise holds back the second request to the slow path until the test releases it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> slowAsked{0};
    test::LoopbackServer server([&](const test::LoopbackServer::Request& r) {
      if (r.path == c.slowPath && slowAsked++ > 0) released.wait();  // the first answer is quick
      if (r.path == "/photo.png") return test::LoopbackServer::Reply{200, photo, "image/png"};
      if (r.path == "/api/agent/vpn/networks")
        return test::LoopbackServer::Reply{200, R"([{"id":1,"name":"Head Office","state":"connected"}])"};
      return test::LoopbackServer::Reply{404, ""};
    });
    test::TestApp t;
    App& app = *t.app;
    // Points the server address at the loopback server, so fetches made while drawing reach the
    // handler above.
    t.writeInstallFile("config.json",
                       R"({"server_url":")" + server.base() + R"(","api_key":"k","hostname":"h"})");
    wireMenuV2(app);

    menuV2Node me = renderNode("profile.current_user", "url", "Me");
    me.profilePhotoURL = "/photo.png";
    // The digest matches the bytes the server sends for "/photo.png".
    me.profilePhotoHash = sha256Hex(photo);
    menuV2Resp reply;
    reply.schema = 2;
    reply.menuTree = {renderNode("sync", "item", "Sync", "agent.sync_now"), me,
                      renderNode("nets", "dynamic_section", "Networks", "vpn.networks")};
    rebuildMenuV2(app, reply, false);
    auto titles = [&] {
      std::vector<std::string> out;
      for (const auto& i : t.tray.snapshot().items) out.push_back(i.title);
      return out;
    };
    const std::vector<std::string> before{"Sync", "Me", "Networks"};
    ASSERT_EQ(titles(), before);
    // The first rebuild has asked the slow path once and was answered at once.
    ASSERT_EQ(slowAsked.load(), 1);

    // Forgotten, the photo is fetched again by the next rebuild.
    app.profilePhotos.byDigest.clear();
    reply.menuTree[0].label = "Sync Now";
    // Runs on its own thread because this rebuild blocks until `release` is set.
    std::thread rebuild([&] { rebuildMenuV2(app, reply, false); });
    // If an ASSERT returns early, this guard releases the server and joins the thread, so the
    // thread is never left joinable. A second `set_value` throws `future_error`, which is
    // swallowed.
    struct Join {
      std::promise<void>& release;
      std::thread& rebuild;
      ~Join() {
        try {
          release.set_value();
        } catch (const std::future_error&) {
        }
        rebuild.join();
      }
    } join{release, rebuild};
    // The second request has arrived and is blocked, so the rebuild is mid-fetch.
    ASSERT_TRUE(eventually([&] { return slowAsked.load() == 2; }));
    EXPECT_EQ(titles(), before) << "nothing is drawn or removed while the network is asked";

    release.set_value();
    rebuild.join();
    // Leaves an empty thread for the guard to join; its `set_value` then throws `future_error` and
    // is caught.
    rebuild = std::thread([] {});
    const systray::Snapshot snap = t.tray.snapshot();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Sync Now", "Me", "Networks"}));
    ASSERT_EQ(snap.find("Networks")->children.size(), 1u);
    EXPECT_EQ(snap.find("Networks")->children[0].title, "Head Office");
    // A non-empty icon shows the fetched photo was decoded and used.
    EXPECT_FALSE(snap.find("Me")->icon.empty());
  }
}

// Top-level items only, skipping hidden ones, such as built-in entries hidden when the server menu
// takes over.
std::vector<std::string> visibleTitles(systray::Tray& tray) {
  std::vector<std::string> out;
  for (const auto& i : tray.snapshot().items)
    if (i.visible) out.push_back(i.title);
  return out;
}

// When the server's menu takes over, the built-in menu (its menu.json entries included) stays
// whole while the server's sections are fetched (the customer networks, the photo); then it
// gives way to the server's entries in one step.
TEST(MenuV2Render, TheBuiltInMenuStaysWholeUntilTheServersCanBeDrawn) {
  menuV2Node me = renderNode("profile.current_user", "url", "Me");
  me.profilePhotoURL = "/photo.png";
  // This hash matches no photo, and the hook below returns nothing anyway, so "Me" is drawn
  // without a picture.
  me.profilePhotoHash = "ab";
  menuV2Resp reply;
  reply.schema = 2;
  reply.active = true;
  reply.menuHash = "m1";
  reply.menuTree = {renderNode("sync", "item", "Server Sync", "agent.sync_now"), me,
                    renderNode("nets", "dynamic_section", "Networks", "vpn.networks")};
  // The two ways the server menu can take over: a cached reply read by a tick, or activation at
  // start.
  struct Case {
    const char* name;
    std::function<void(App&)> activate;
  } cases[] = {
      {"live flip",
       [&reply](App& app) {
         {
           std::lock_guard lock(app.stateMu);
           // A cache stamped with the current time is fresh, so the tick takes it without a
           // request.
           app.menuV2.cache = std::make_shared<const menuV2Resp>(reply);
           app.menuV2.cacheAt = app.clock.mono();
         }
         menuV2Tick(app);
       }},
      {"at start", [&reply](App& app) { activateMenuV2AtStart(app, reply); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestApp t;
    App& app = *t.app;
    buildBuiltinMenu(app, false);
    t.writeInstallFile("menu.json", R"([{"action":"info","label":"From menu.json"}])");
    loadDynamicMenu(app);
    const std::vector<std::string> builtin = visibleTitles(t.tray);
    // Confirms the menu.json entry is part of the built-in menu that must stay whole.
    ASSERT_NE(std::find(builtin.begin(), builtin.end(), "From menu.json"), builtin.end());

    std::vector<std::string> asked;
    // The hooks replace the real fetches; each one records its turn and checks that the tray still
    // shows the built-in menu at that moment.
    app.menuV2.hooks.vpnNetworksSection = [&](App&) -> std::function<void(systray::Item)> {
      asked.push_back("networks");
      EXPECT_EQ(visibleTitles(t.tray), builtin) << "while the networks are fetched";
      return [](systray::Item section) { section.addSubItem("Head Office", ""); };
    };
    app.menuV2.hooks.profilePhoto = [&](App&, const std::string&,
                                        const std::string&) -> std::optional<std::vector<uint8_t>> {
      asked.push_back("photo");
      EXPECT_EQ(visibleTitles(t.tray), builtin) << "while the photo is fetched";
      return std::nullopt;
    };
    c.activate(app);
    // The photo is asked for before the networks.
    EXPECT_EQ(asked, (std::vector<std::string>{"photo", "networks"}));
    EXPECT_EQ(visibleTitles(t.tray), (std::vector<std::string>{"Server Sync", "Me", "Networks"}));
    // The built-in sync entry is hidden and the menu.json items are dropped once the server menu
    // is up.
    EXPECT_TRUE(app.menu.menuSync.hidden());
    ASSERT_TRUE(t.tray.snapshot().find("Head Office"));
    std::lock_guard lock(app.stateMu);
    EXPECT_TRUE(app.legacyDynamicItems.empty());
  }
}

// Rebuilds are told apart by the ids of the top-level items.
class MenuV2LoopTest : public ::testing::Test {
 protected:
  // The server reply: active, hash "m1", an admin unlock row and an agent status row.
  MenuV2LoopTest() {
    reply.schema = 2;
    reply.active = true;
    reply.menuHash = "m1";
    reply.menuTree = {renderNode("admin.unlock", "item", "Admin", "admin.unlock"),
                      renderNode("agent", "info", "Agent", "agent.status")};
  }
  App& app() { return *t.app; }
  // The next unforced fetch answers from memory.
  void serve(const menuV2Resp& r) {
    std::lock_guard lock(app().stateMu);
    app().menuV2.cache = std::make_shared<const menuV2Resp>(r);
    app().menuV2.cacheAt = app().clock.mono();
    // An empty user for the cached reply.
    app().menuV2.cacheUser = "";
  }
  // `at(0)` throws if the menu is empty, so it is called only where the tray has items.
  uint64_t firstId() { return t.tray.snapshot().items.at(0).id; }
  std::string adminTitle() { return t.tray.snapshot().items.at(0).title; }

  test::TestApp t;
  menuV2Resp reply;
};

TEST_F(MenuV2LoopTest, LiveFlipOnceAndNeverBack) {
  test::LogCapture log;
  menuV2Resp inactive = reply;
  inactive.active = false;
  // An inactive reply neither activates the menu nor draws anything.
  serve(inactive);
  menuV2Tick(app());
  EXPECT_FALSE(app().menuV2Active.load());
  EXPECT_TRUE(t.tray.snapshot().items.empty());

  // Active but with an empty tree, it still does not activate.
  menuV2Resp emptyActive = reply;
  emptyActive.menuTree.clear();
  serve(emptyActive);
  menuV2Tick(app());
  EXPECT_FALSE(app().menuV2Active.load());

  serve(reply);
  menuV2Tick(app());
  EXPECT_TRUE(app().menuV2Active.load());
  // The admin row shows its live title, "Locked", instead of the node label.
  EXPECT_EQ(adminTitle(), "Locked");
  serve(inactive);  // same hash: nothing redrawn, still active
  menuV2Tick(app());
  EXPECT_TRUE(app().menuV2Active.load());
  // Exactly one activation is logged over all these ticks.
  EXPECT_EQ(log.sink->count("menu-v2 live-flip: activated (server=true, 2 items)"), 1);

  // After activation an empty tree with a new signature empties the menu.
  emptyActive.menuHash = "m2";
  serve(emptyActive);
  menuV2Tick(app());
  EXPECT_TRUE(t.tray.snapshot().items.empty());
  EXPECT_TRUE(app().menuV2Active.load());
}

TEST_F(MenuV2LoopTest, RedrawsOnlyWhenTheSignatureChanges) {
  // Set directly, so the ticks below redraw without a live flip.
  app().menuV2Active = true;
  serve(reply);
  menuV2Tick(app());
  uint64_t id = firstId();

  struct Step {
    const char* name;
    std::function<void()> change;
    bool rebuilds;
  };
  // Each step is applied before a tick. `rebuilds` says whether the first item's id must change.
  // The drives file counts by its bytes, so "[ ]" differs from "[]". An over-cap file reads like
  // no file: after the file was removed, nothing changes. "a minute later" leaves 4 of 5 unlock
  // minutes; "unlock expired" brings the total to 6.
  const Step steps[] = {
      {"nothing", [] {}, false},
      {"drives file appears", [&] { t.writeInstallFile("clouddrive_status.json", "[]"); }, true},
      {"same bytes again", [&] { t.writeInstallFile("clouddrive_status.json", "[]"); }, false},
      {"one blank more", [&] { t.writeInstallFile("clouddrive_status.json", "[ ]"); }, true},
      {"admin unlocked", [&] { unlockAdmin(app(), 5min); }, true},
      {"a minute later", [&] { t.clock.advance(1min); }, false},
      {"unlock expired", [&] { t.clock.advance(5min); }, true},
      {"menu hash", [&] { reply.menuHash = "m2"; }, true},
      {"drives file gone", [&] { std::remove(t.install.file("clouddrive_status.json").c_str()); }, true},
      {"a drives file past the size cap is as good as none",
       [&] { t.writeInstallFile("clouddrive_status.json", test::paddedPast("[ ]", kAgentFileMaxBytes)); },
       false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    // Serving again before each tick restamps the cache, so a clock advance does not make it
    // stale.
    serve(reply);
    menuV2Tick(app());
    EXPECT_EQ(firstId() != id, s.rebuilds);
    id = firstId();
  }
}

// A drawing that fails part-way is drawn again at the next tick, though nothing it depends on
// has changed since.
TEST_F(MenuV2LoopTest, AMenuLeftHalfDrawnIsDrawnAgainAtTheNextTick) {
  app().menuV2Active = true;
  reply.menuTree.push_back(renderNode("nets", "dynamic_section", "Networks", "vpn.networks"));
  reply.menuTree.push_back(renderNode("after", "item", "After", "agent.sync_now"));
  bool fail = true;
  // The first tick throws while drawing the networks section; the exception leaves `menuV2Tick`,
  // and the row after it is never drawn.
  app().menuV2.hooks.vpnNetworksSection = [&](App&) -> std::function<void(systray::Item)> {
    if (fail) throw std::runtime_error("no thread for the networks");
    return [](systray::Item) {};
  };
  serve(reply);
  EXPECT_THROW(menuV2Tick(app()), std::runtime_error);
  EXPECT_EQ(t.tray.snapshot().find("After"), nullptr);

  fail = false;
  serve(reply);
  // The same reply with the same signature is still drawn again, because the last drawing did not
  // finish.
  menuV2Tick(app());
  EXPECT_NE(t.tray.snapshot().find("After"), nullptr);
}

TEST_F(MenuV2LoopTest, LiveTitlesWithoutRedrawing) {
  app().menuV2Active = true;
  unlockAdmin(app(), 5min);
  serve(reply);
  menuV2Tick(app());
  const uint64_t id = firstId();
  // A fresh 5-minute unlock is shown as "Unlocked (5m)".
  EXPECT_EQ(adminTitle(), "Unlocked (5m)");
  const uint64_t changes = t.tray.changeCount();
  serve(reply);
  menuV2Tick(app());
  EXPECT_EQ(t.tray.changeCount(), changes);  // nothing changed, nothing reached the GUI

  // 4m30s later, 30s remain: the title is updated in place, and the first id stays the same.
  t.clock.advance(4min + 30s);
  serve(reply);
  menuV2Tick(app());
  EXPECT_EQ(firstId(), id);
  EXPECT_EQ(adminTitle(), "Unlocked (30s)");
  const auto snap = t.tray.snapshot();
  const auto* agent = snap.find("Agent Info: unknown");
  ASSERT_NE(agent, nullptr);
  // With no agent data, both the title and the tooltip fall back to "unknown" and "v?".
  EXPECT_EQ(agent->tooltip, "Vantor Agent v? — unknown");
}

}  // namespace
}  // namespace vt
