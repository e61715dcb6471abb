// The real tray under Xvfb with the server's menu: switched on by the stand-in server while the
// tray runs (the menu whole meanwhile, also while the first redraw waits for the server), taken
// from the disk when the server fails at the next start, joined at the top by the user's open
// tickets, never shown twice over while a redraw waits for the server, and a node's confirmation,
// however long, shown cut before its action runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "e2e/menu_driver.h"
#include "e2e/tray_menus.h"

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

// The height of the tray's one menu on screen; 0 when there is not exactly one.
int menuHeight(const Harness& h) {
  const auto menus = h.openMenus();
  if (menus.size() != 1) return 0;
  std::string geometry;
  if (h.runOnDisplay({"xdotool", "getwindowgeometry", "--shell", menus[0]}, &geometry) != 0) return 0;
  const auto at = geometry.find("HEIGHT=");
  return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + 7);
}

// Opens the menu, reads its height and closes it again; 0 when it did not open.
int shownMenuHeight(const Harness& h) {
  Desktop desk(h);
  if (!desk.openMenu()) return 0;
  int height = 0;
  Harness::waitFor([&] { return (height = menuHeight(h)) > 0; }, 5s);
  desk.keys("Escape");
  desk.menuClosed();
  return height;
}

// Opens the menu, reads the titles of its shown entries and closes it again; empty when it did
// not open, and then why tells which step failed. A reading that whole refuses is taken again for
// a moment, so that a redraw caught in its one short step is read once it has ended.
std::vector<std::string> shownTitles(const Harness& h, TrayMenus& menus,
                                     const std::function<bool(const std::vector<std::string>&)>& whole,
                                     std::string* why = nullptr) {
  auto fail = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return std::vector<std::string>{};
  };
  Desktop desk(h);
  if (!desk.openMenu()) return fail("the status item's menu did not come up on the display");
  std::vector<std::string> titles;
  std::vector<MenuEntry> entries;
  std::string menu;
  if (!Harness::waitFor([&] { return !(menu = menus.openMenu()).empty(); }, 5s)) {
    desk.keys("Escape");
    desk.menuClosed();
    return fail("the menu is up on the display but not on the accessibility bus: " + menus.error());
  }
  Harness::waitFor(
      [&] {
        titles.clear();
        entries = menus.entries(menu);
        for (const MenuEntry& e : entries)
          if (e.shown) titles.push_back(e.title);
        return whole(titles);
      },
      2s);
  // A menu that closed by itself shows every entry as hidden.
  const size_t stillUp = h.openMenus().size();
  desk.keys("Escape");
  desk.menuClosed();
  if (titles.empty())
    return fail("the open menu showed no entry of " + describe(entries) +
                "; menus still up after reading: " + std::to_string(stillUp));
  return titles;
}

std::string joined(const std::vector<std::string>& titles) {
  std::string out;
  for (const std::string& t : titles) out += (out.empty() ? "\"" : ", \"") + t + "\"";
  return "[" + out + "]";
}

// Opens the menu and chooses the entry titled title.
void choose(const Harness& h, const std::string& title) {
  Desktop desk(h);
  ASSERT_TRUE(desk.choose({title})) << h.diagnostics();
}

TEST(MenuV2E2E, ServerSwitchesItsMenuOnWhileTheTrayRuns) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(withoutOpenTickets());
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  EXPECT_EQ(h.trayLog().find("menu-v2 active"), std::string::npos);

  ASSERT_TRUE(h.setScript({{"server_state", {{"menu_v2", serverMenu()}}}})) << h.diagnostics();
  // The loop asks every 5 s, answered from its 30-second memory cache in between.
  ASSERT_TRUE(h.waitForLog("menu-v2 live-flip: activated (server=true, 2 items)", 60s)) << h.diagnostics();

  // The built-in items are gone: the menu is the server's.
  ASSERT_NO_FATAL_FAILURE(choose(h, "Open Portal"));
  EXPECT_TRUE(Harness::waitFor([&] { return opened(h, h.serverURL() + "/portal/home"); }, 10s))
      << h.diagnostics();
}

// The server switches its menu on while its networks list takes 10 s: until the server's menu
// is drawn, the menu opens whole as the built-in one, never empty nor half of each.
TEST(MenuV2E2E, TheMenuStaysWholeWhileTheServersTakesOver) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto node = [](const char* key, const char* kind, const char* label, const char* action) {
    return Json{{"key", key}, {"kind", kind}, {"label", label}, {"action", action}};
  };
  Json tree = Json::array({node("portal", "item", "Server Portal", "agent.sync_now"),
                           node("nets", "dynamic_section", "Customer Networks", "vpn.networks"),
                           node("about", "item", "Server About", "tray.about")});
  const std::vector<std::string> server{"Server Portal", "Customer Networks", "Server About"};
  HarnessOptions o = withoutOpenTickets();
  Harness h(o);
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  // The refresh loop's first tick applies the tray configuration to the built-in menu.
  ASSERT_TRUE(Harness::waitFor(
      [&] {
        for (const auto& r : h.requests())
          if (r.path.rfind("/api/reboot-policy/", 0) == 0) return true;
        return false;
      },
      30s))
      << h.diagnostics();
  ASSERT_TRUE(h.waitForRefreshes(2)) << h.diagnostics();
  TrayMenus menus(h);
  ASSERT_TRUE(menus.connect()) << menus.error();
  const std::vector<std::string> builtin =
      shownTitles(h, menus, [](const std::vector<std::string>& t) { return !t.empty(); });
  ASSERT_GT(builtin.size(), server.size()) << joined(builtin) << h.diagnostics();
  auto whole = [&](const std::vector<std::string>& t) { return t == builtin || t == server; };

  Json script = o.script;
  script["server_state"]["menu_v2"] =
      Json{{"schema", 2}, {"active", true}, {"menu_hash", "e2e-flip"}, {"menu_tree", tree}};
  script["rules"] = Json::array({Json{
      {"server", "server"},
      {"method", "GET"},
      {"path", "/api/agent/vpn/networks"},
      {"body",
       Json::array({Json{{"id", 1}, {"name", "Head Office"}, {"state", "connected"}, {"joined", true}}})},
      {"delay_ms", 10000}}});
  ASSERT_TRUE(h.setScript(script)) << h.diagnostics();
  // The loop asks every 5 s, answered from its 30-second memory cache in between.
  ASSERT_TRUE(h.waitForLog("menu-v2 live-flip: activated (server=true, 3 items)", 60s)) << h.diagnostics();

  int builtinMeanwhile = 0;
  std::vector<std::string> shown;
  const auto until = std::chrono::steady_clock::now() + 40s;
  std::string why;
  while ((shown = shownTitles(h, menus, whole, &why)) != server && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(shown, builtin) << "opened while the server's menu took over: " << joined(shown) << " (" << why
                              << ")\n"
                              << h.diagnostics();
    ++builtinMeanwhile;
  }
  EXPECT_EQ(shown, server) << joined(shown);
  // A menu that does not open at all is clicked once more after 10 s, by when the server's may be
  // drawn: then no opening found the built-in menu.
  EXPECT_GT(builtinMeanwhile, 0) << "the menu opened as neither while the networks were on their way";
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

  ASSERT_NO_FATAL_FAILURE(choose(h, "Open Portal"));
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

  ASSERT_NO_FATAL_FAILURE(choose(h, "1 Open Ticket"));
  ASSERT_TRUE(Harness::waitFor([&] { return opened(h, h.serverURL() + "/tickets?launch="); }, 10s))
      << h.diagnostics();
  auto launches = h.requests("server", "/api/agent/tickets/launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_FALSE(Json::parse(launches[0].body, nullptr, false).contains("ticket_id")) << launches[0].body;
  EXPECT_FALSE(opened(h, h.serverURL() + "/portal/home"));
}

// A node whose confirmation is 200 KB, past what one argument to osascript may hold: the dialog
// shows its beginning, cut short, and OK runs the node's action.
TEST(MenuV2E2E, ALongConfirmationIsShownCutAndOKRunsTheAction) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string question = "Open the company portal?\nYour session stays signed in.";
  std::string confirm = question + "\n";
  while (confirm.size() < 200'000)
    confirm += "Terms of use, clause " + std::to_string(confirm.size()) + ".\n";
  Json node{{"key", "portal"}, {"kind", "url"},           {"label", "Open Portal"},
            {"action", ""},    {"value", "/portal/home"}, {"confirm", confirm}};
  HarnessOptions o = withoutOpenTickets();
  o.script["server_state"]["menu_v2"] =
      Json{{"schema", 2}, {"active", true}, {"menu_hash", "e2e-confirm"}, {"menu_tree", Json::array({node})}};
  Harness h(o);
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  ASSERT_TRUE(h.waitForLog("menu-v2 active (server=true): 1 top-level items", 60s)) << h.diagnostics();

  ASSERT_NO_FATAL_FAILURE(choose(h, "Open Portal"));
  // The stand-in osascript answers OK, as a person pressing it would.
  EXPECT_TRUE(Harness::waitFor([&] { return opened(h, h.serverURL() + "/portal/home"); }, 20s))
      << h.diagnostics();
  std::vector<std::string> dialogs;
  for (const auto& call : h.toolCalls("osascript")) {
    const std::string script = call["args"].size() == 2 ? call["args"][1].get<std::string>() : "";
    if (script.rfind("display dialog", 0) == 0) dialogs.push_back(script);
  }
  ASSERT_EQ(dialogs.size(), 1u) << h.diagnostics();
  EXPECT_EQ(dialogs[0].rfind("display dialog \"" + question + "\n", 0), 0u) << dialogs[0].substr(0, 200);
  EXPECT_LT(dialogs[0].size(), 16u << 10);
  EXPECT_NE(dialogs[0].find("\xE2\x80\xA6\" with title \"Vantor Agent\""), std::string::npos)
      << "marked as cut: " << dialogs[0].substr(dialogs[0].size() - 200);
}

// A redraw whose networks section waits 8 s for the server: the menu keeps its old entries, once
// each, until the new ones take their place.
TEST(MenuV2E2E, ASlowNetworksSectionNeverShowsTheMenuTwice) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto node = [](const char* key, const char* kind, const char* label, const char* action) {
    return Json{{"key", key}, {"kind", kind}, {"label", label}, {"action", action}};
  };
  Json tree = Json::array({node("sync", "item", "Sync Now", "agent.sync_now"),
                           node("nets", "dynamic_section", "Networks", "vpn.networks"),
                           node("about", "item", "About", "tray.about")});
  HarnessOptions o = withoutOpenTickets();
  o.script["server_state"]["menu_v2"] =
      Json{{"schema", 2}, {"active", true}, {"menu_hash", "e2e-slow"}, {"menu_tree", tree}};
  Harness h(o);
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  ASSERT_TRUE(h.waitForLog("menu-v2 active (server=true): 3 top-level items")) << h.diagnostics();

  Json slow = o.script;
  slow["rules"] = Json::array({Json{
      {"server", "server"},
      {"method", "GET"},
      {"path", "/api/agent/vpn/networks"},
      {"body",
       Json::array({Json{{"id", 1}, {"name", "Head Office"}, {"state", "connected"}, {"joined", true}}})},
      {"delay_ms", 8000},
      {"times", 1}}});
  ASSERT_TRUE(h.setScript(slow)) << h.diagnostics();
  const int before = shownMenuHeight(h);
  ASSERT_GT(before, 0) << h.diagnostics();

  // A rewritten drive file changes the menu's signature: the next tick redraws it.
  const size_t asked = h.requests("server", "/api/agent/vpn/networks").size();
  h.writeInstallFile("clouddrive_status.json", h.installFile("clouddrive_status.json") + "\n");
  ASSERT_TRUE(
      Harness::waitFor([&] { return h.requests("server", "/api/agent/vpn/networks").size() > asked; }, 20s))
      << h.diagnostics();
  EXPECT_EQ(shownMenuHeight(h), before) << "while the networks are on their way";
}

}  // namespace
}  // namespace vt::e2e
