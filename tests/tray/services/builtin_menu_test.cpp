/*
 * Checks the built-in tray menu. buildBuiltinMenu fills the TestApp's fake tray, and each test
 * reads the result back through tray.snapshot(), which gives item states with titles, tooltips,
 * flags, icons and nested children. The tests pin down the top-level order and three submenus, and
 * the starting enabled and visible state of chosen items. They also cover how hideAllLegacyMenu
 * treats a menu built with or without the server-driven flag, and how safeRemove and
 * addTrackedMenuSeparator handle separators. Separators are recognised only by their title, the
 * sep string.
 */
#include "services/builtin_menu.h"

#include <gtest/gtest.h>

#include "services/menu_icons.h"
#include "support/fakes.h"

namespace vt {
namespace {

// Every separator in a snapshot carries this title; the tests find separators by comparing titles
// against it, not by any separator flag.
const std::string sep = "────────";

// Flattens one level of items to their titles so a whole menu order can be compared in one
// EXPECT_EQ; children are left out.
std::vector<std::string> titles(const std::vector<systray::ItemState>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

// Returns the first item at this level with a matching title. A miss records a non-fatal failure
// and returns a default-built static item, so the caller's comparison of its empty children fails
// instead of crashing.
const systray::ItemState& child(const std::vector<systray::ItemState>& items, const std::string& title) {
  for (const auto& i : items)
    if (i.title == title) return i;
  static const systray::ItemState none;
  ADD_FAILURE() << "no item " << title;
  return none;
}

// false builds the layout that has separators; the server-driven test below passes true.
TEST(BuiltinMenu, TopLevelOrderAndSubmenus) {
  test::TestApp t;
  buildBuiltinMenu(*t.app, false);
  auto snap = t.tray.snapshot();
  // The three sep entries here match the three tracked separators counted at the end. The indented
  // Defer titles are the reboot deferral slots, placed at top level rather than in a submenu.
  EXPECT_EQ(titles(snap.items), (std::vector<std::string>{"Admin Locked — click to unlock",
                                                          sep,
                                                          "Agent: checking...",
                                                          "Update available",
                                                          "Reboot required — click to restart now",
                                                          "  Defer 1 hour",
                                                          "  Defer until 7pm tonight",
                                                          "  Defer until tomorrow",
                                                          "Restart agent now",
                                                          "Open Tickets",
                                                          "Open Management…",
                                                          sep,
                                                          "VPN",
                                                          "Sync Now",
                                                          "Force Refresh",
                                                          "Settings...",
                                                          "RMM",
                                                          "VT Cleaning Agent",
                                                          "Diagnostics",
                                                          sep,
                                                          "Exit Tray",
                                                          "About Vantor Agent"}));
  EXPECT_EQ(
      titles(child(snap.items, "VPN").children),
      (std::vector<std::string>{"VPN: —", "VPN On", "Copy VPN IP", "Repair VPN", "Pause VPN (15 min)"}));
  EXPECT_EQ(titles(child(snap.items, "RMM").children),
            (std::vector<std::string>{"Open Dashboard", "New Support Ticket", "Chat with IT",
                                      "Request Help with Screenshot", "Install Software...", "Backup Now",
                                      "Change Password...", "Fix Remote Access"}));
  EXPECT_EQ(titles(child(snap.items, "Diagnostics").children),
            (std::vector<std::string>{"── Machine ──",
                                      "Host: —",
                                      "User: —",
                                      "IP: —",
                                      "OS: —",
                                      "Agent: —",
                                      "Server: —",
                                      "Last check-in: —",
                                      "── Logs ──",
                                      "View Agent Logs",
                                      "Open Logs Folder",
                                      "Restart Agent",
                                      "── Connectivity ──",
                                      "Transport: —",
                                      "Run Connectivity Test",
                                      "Force Check-in",
                                      "── Tasks ──",
                                      "Run Inventory Now",
                                      "Check for Agent Update",
                                      "Run Speedtest",
                                      "Re-apply Policies",
                                      "── Support ──",
                                      "Create Support Bundle"}));
  // Each top-level separator listed above is recorded in legacySeparators, which is how
  // hideAllLegacyMenu reaches them later.
  EXPECT_EQ(t.app->menu.legacySeparators.size(), 3u);
  // Guards the constant itself: eight box-drawing characters of three UTF-8 bytes each give 24
  // bytes, so swapping in ASCII dashes fails here.
  EXPECT_EQ(sep.size(), 24u);
}

TEST(BuiltinMenu, InitialStatesTooltipsAndIcons) {
  test::TestApp t;
  buildBuiltinMenu(*t.app, false);
  auto snap = t.tray.snapshot();
  struct Case {
    const char* title;
    const char* tooltip;
    // The matching item must have an empty icon; any other name is resolved through menuIconPNG
    // and compared byte for byte.
    const char* icon;  // null: none
    bool enabled, visible;
  } cases[] = {
      {"Admin Locked — click to unlock", "Current admin state. Click to toggle.", "lock", true, true},
      {"Agent: checking...", "Agent status", nullptr, false, true},
      {"Update available", "A newer agent is available", nullptr, true, false},
      {"Reboot required — click to restart now", "A pending change requires a reboot", "warning", true,
       false},
      {"Restart agent now", "Agent is not reaching the server — click to restart it", nullptr, true, false},
      {"Open Tickets", "Open your support tickets", "ticket", true, false},
      {"Open Management…", "Open Vantor Agent Manager", "diag", true, true},
      {"VPN", "Mesh VPN status & controls", "vpn", true, true},
      {"VPN: —", "Netbird mesh VPN status", nullptr, false, true},
      {"Pause VPN (15 min)", "Temporarily pause NetBird routing for 15 minutes", "vpn", true, false},
      {"Force Refresh", "Re-read status.json + ping local agent", "refresh", true, true},
      {"Settings...", "Agent and Cloud Drive settings", "drive", true, true},
      {"VT Cleaning Agent", "Review and clean safe user cache and temporary files", "diag", true, false},
      {"Backup Now", "Queue an immediate backup", "backup", true, true},
      {"Change Password...", "Change your login password everywhere (verified in your browser)", "lock", true,
       false},
      {"Diagnostics", "Machine info, logs, connectivity & maintenance (admin)", "diag", true, false},
      {"Host: —", "Machine hostname", nullptr, false, true},
      {"View Agent Logs", "Open today's vt-agent log", "folder", true, true},
      {"Create Support Bundle", "Zip logs + status into a file to attach to a ticket", "package", true, true},
      {"Exit Tray", "Close this tray icon", nullptr, true, false},
      {"About Vantor Agent", "Version info", "about", true, true},
  };
  // snap.find looks up titles across submenus too, so children such as Backup Now and Host: — are
  // checked alongside top-level items.
  for (const auto& tc : cases) {
    auto* item = snap.find(tc.title);
    ASSERT_TRUE(item) << tc.title;
    EXPECT_EQ(item->tooltip, tc.tooltip) << tc.title;
    EXPECT_EQ(item->enabled, tc.enabled) << tc.title;
    EXPECT_EQ(item->visible, tc.visible) << tc.title;
    if (tc.icon) {
      // menuIconPNG's result is dereferenced unchecked, so each icon name in the table must be one
      // it knows. Every item with an icon must also be a template icon.
      EXPECT_EQ(item->icon, *menuIconPNG(tc.icon)) << tc.title;
      EXPECT_TRUE(item->templateIcon) << tc.title;
    } else {
      EXPECT_TRUE(item->icon.empty()) << tc.title;
    }
  }
  // VPN On is the checkable toggle in the VPN submenu, and it must start unchecked.
  auto* toggle = snap.find("VPN On");
  ASSERT_TRUE(toggle);
  EXPECT_TRUE(toggle->checkable);
  EXPECT_FALSE(toggle->checked);
  // Every separator, not just the first, must be disabled and have no tooltip.
  for (const auto& s : snap.items)
    if (s.title == sep) {
      EXPECT_FALSE(s.enabled);
      EXPECT_TRUE(s.tooltip.empty());
    }
}

TEST(BuiltinMenu, ServerDrivenStartMakesNoSeparatorsAndHidesTheItems) {
  test::TestApp t;
  App& app = *t.app;
  // true builds for a server-driven start; afterwards legacySeparators stays empty and no sep
  // title appears in the snapshot.
  buildBuiltinMenu(app, true);
  auto legacy = t.tray.addMenuItem("legacy entry", "");
  {
    // legacyDynamicItems is state shared under stateMu, so the push takes that lock.
    std::lock_guard lock(app.stateMu);
    app.legacyDynamicItems.push_back(legacy);
  }
  // Open Tickets and the cleaning agent are shown by their own deciders, and hiding the rest
  // leaves them shown.
  app.menu.endpointTicketMenuItem.show();
  app.menu.menuCleaner.show();
  hideAllLegacyMenu(app);
  hideAllLegacyMenu(app);  // a second call finds nothing more to do

  auto snap = t.tray.snapshot();
  EXPECT_TRUE(app.menu.legacySeparators.empty());
  EXPECT_FALSE(snap.find(sep));
  // The dynamic item is removed from the tray, not merely hidden, and the list that tracked it is
  // emptied.
  EXPECT_TRUE(legacy.removed());
  EXPECT_TRUE(app.legacyDynamicItems.empty());
  std::vector<std::string> visible;
  for (const auto& s : snap.items)
    if (s.visible) visible.push_back(s.title);
  // Only the two items shown by hand above stay visible; everything else that buildBuiltinMenu
  // created ends up hidden.
  EXPECT_EQ(visible, (std::vector<std::string>{"Open Tickets", "VT Cleaning Agent"}));
}

// Unlike the server-driven start, the legacy build has separators, and hiding leaves them in place
// but hidden.
TEST(BuiltinMenu, HideAllHidesSeparatorsToo) {
  test::TestApp t;
  buildBuiltinMenu(*t.app, false);
  hideAllLegacyMenu(*t.app);
  for (const auto& s : t.app->menu.legacySeparators) EXPECT_TRUE(s.hidden());
  EXPECT_TRUE(t.app->menu.menuAbout.hidden());
  EXPECT_TRUE(t.app->menu.menuAdmin.hidden());
}

TEST(BuiltinMenu, HideAllBeforeTheMenuExistsIsHarmless) {
  test::TestApp t;
  // With no menu built, the call must neither create items nor fail.
  hideAllLegacyMenu(*t.app);
  EXPECT_TRUE(t.tray.snapshot().items.empty());
}

TEST(BuiltinMenu, SafeRemoveAndTrackedSeparators) {
  test::TestApp t;
  auto parent = t.tray.addMenuItem("Parent", "");
  // A separator given a parent becomes that parent's child, and one without a parent goes to top
  // level; both are titled sep and disabled.
  auto sub = addTrackedMenuSeparator(*t.app, parent);
  auto top = addTrackedMenuSeparator(*t.app);
  auto snap = t.tray.snapshot();
  ASSERT_EQ(snap.items.size(), 2u);
  ASSERT_EQ(snap.items[0].children.size(), 1u);
  EXPECT_EQ(snap.items[0].children[0].title, sep);
  EXPECT_FALSE(snap.items[0].children[0].enabled);
  EXPECT_EQ(snap.items[1].title, sep);

  // Removing a parent takes its child separator with it.
  safeRemove(parent);
  EXPECT_TRUE(sub.removed());
  // Removing an already-removed item and a default-built, empty Item must both be harmless no-ops.
  safeRemove(parent);
  safeRemove(systray::Item{});
  safeRemove(top);
  // Once both top-level items are removed, the tray is empty again.
  EXPECT_TRUE(t.tray.snapshot().items.empty());
}

}  // namespace
}  // namespace vt
