/*
 * Table test for applyVisibilityPolicy on the built-in menu. Each case builds a fresh TestApp,
 * creates every governed item shown with the title "initial", and creates the ungoverned items
 * hidden. It then sets the admin lock, tray config, netbird status file, cleaner and manager
 * probes and the server-driven menu flag. After one run of the policy it checks which governed
 * items are hidden, that no ungoverned item was shown, and the admin, VPN toggle and pause titles.
 * Two further tests cover admin tooltips with an expired unlock and an app with no items created.
 */
#include "services/visibility.h"

#include <gtest/gtest.h>

#include <set>

#include "support/fakes.h"

namespace vt {
namespace {

using M = BuiltinMenu;

// A pointer to member lets one loop create, hide and check every menu item by name.
struct Named {
  const char* name;
  systray::Item M::*item;
};

// Every item the policy shows or hides.
const Named kGoverned[] = {
    {"cleaner", &M::menuCleaner},
    {"sync", &M::menuSync},
    {"dashboard", &M::menuDashboard},
    {"newTicket", &M::menuNewTicket},
    {"chat", &M::menuChat},
    {"requestHelp", &M::menuRequestHelp},
    {"install", &M::menuInstallSoftware},
    {"backup", &M::menuBackup},
    {"about", &M::menuAbout},
    {"diagnostics", &M::menuDiagnostics},
    {"machineHeader", &M::menuMachineHeader},
    {"host", &M::menuHost},
    {"user", &M::menuUser},
    {"ip", &M::menuIP},
    {"os", &M::menuOS},
    {"agentVersion", &M::menuAgentVersion},
    {"server", &M::menuServer},
    {"lastCheckin", &M::menuLastCheckin},
    {"viewLogs", &M::menuViewLogs},
    {"restart", &M::menuRestartAgent},
    {"vpnToggle", &M::menuVPNToggle},
    {"vpnPause", &M::menuVPNPause},
    {"vpnCopyIP", &M::menuVPNCopyIP},
    {"exit", &M::menuExit},
};

// Items the policy never touches: they keep whatever state they had.
const Named kUngoverned[] = {
    {"status", &M::menuStatus},
    {"refresh", &M::menuRefresh},
    {"settings", &M::menuSettings},
    {"manager", &M::menuManager},
    {"vpnRepair", &M::menuVPNRepair},
    {"connTest", &M::menuConnTest},
    {"openTickets", &M::endpointTicketMenuItem},
    {"changePassword", &M::changePasswordMenuItem},
};

// Netbird status samples. A "manual_bypass:15m" suspension is the app's own pause, while "policy"
// is some other reason. The last two are a plain connected state and a not-installed one.
constexpr const char* kManualPause =
    R"({"installed":true,"connected":false,"suspended":true,"suspended_reason":"manual_bypass:15m","netbird_ip":"100.64.0.7"})";
constexpr const char* kOtherPause =
    R"({"installed":true,"connected":true,"suspended":true,"suspended_reason":"policy"})";
constexpr const char* kConnected = R"({"installed":true,"connected":true,"netbird_ip":"100.64.0.7"})";
constexpr const char* kNotInstalled = R"({"installed":false,"netbird_ip":""})";

// Defaults describe a locked app with no tray config and no netbird file. The expected titles
// default to the ones the policy gives in that state.
struct Case {
  const char* name;
  bool unlocked = false;
  bool hideExitForUsers = false;
  std::string hash;
  std::optional<std::map<std::string, bool>> switches;
  bool cleanerFound = false;
  bool managerFound = false;
  const char* netbird = nullptr;  // netbird_status.json, or none
  bool v2 = false;
  std::set<std::string> hidden;  // governed items expected hidden; the rest shown
  std::string adminTitle = "Locked";
  std::string toggleTitle = "VPN Off";
  bool toggleChecked = false;
  std::string pauseTitle = "Pause VPN (15 min)";
};

// What the policy hides when locked with no VPN status: the cleaner, Diagnostics and all three VPN
// rows.
const std::set<std::string> kLockedNoVPN = {"cleaner", "diagnostics", "vpnToggle", "vpnPause", "vpnCopyIP"};

// Takes the set by value, so kLockedNoVPN itself is never changed.
std::set<std::string> with(std::set<std::string> s, std::initializer_list<std::string> more) {
  s.insert(more);
  return s;
}
std::set<std::string> without(std::set<std::string> s, std::initializer_list<std::string> less) {
  for (const auto& x : less) s.erase(x);
  return s;
}

std::vector<Case> cases() {
  std::vector<Case> v;
  v.push_back({.name = "no tray config: everything shows but the cleaner, Diagnostics and VPN rows",
               .hidden = kLockedNoVPN});
  // Exit is hidden only when a password hash is also set; without one, the result is the plain
  // baseline.
  v.push_back({.name = "hide_exit_for_users without a hash has no effect",
               .hideExitForUsers = true,
               .hidden = kLockedNoVPN});
  v.push_back({.name = "hide_exit_for_users with a hash, locked: Exit hidden",
               .hideExitForUsers = true,
               .hash = "ab",
               .hidden = with(kLockedNoVPN, {"exit"})});
  // Unlocking shows Diagnostics, and Exit comes back. The admin title shows the remaining 4m30s as
  // "4m".
  v.push_back({.name = "hide_exit_for_users with a hash, unlocked: Exit and Diagnostics show",
               .unlocked = true,
               .hideExitForUsers = true,
               .hash = "ab",
               .hidden = without(kLockedNoVPN, {"diagnostics"}),
               .adminTitle = "Unlocked (4m)"});
  // An installed Agent Manager keeps Diagnostics hidden even while unlocked.
  v.push_back({.name = "unlocked with the Agent Manager installed: Diagnostics stays hidden",
               .unlocked = true,
               .managerFound = true,
               .hidden = kLockedNoVPN,
               .adminTitle = "Unlocked (4m)"});
  // Each hide switch hides its own row, and hide_info_panel hides the machine header and all seven
  // info rows. show_backup_progress and the unknown key change nothing among the governed items.
  v.push_back(
      {.name = "every hide switch on",
       .switches = std::map<std::string, bool>{{"hide_sync_now", true},
                                               {"hide_dashboard", true},
                                               {"hide_new_ticket", true},
                                               {"hide_chat_it", true},
                                               {"hide_request_help", true},
                                               {"hide_install_app", true},
                                               {"hide_backup_now", true},
                                               {"hide_about", true},
                                               {"hide_info_panel", true},
                                               {"hide_view_logs", true},
                                               {"hide_restart", true},
                                               {"show_backup_progress", true},
                                               {"unknown_key", true}},
       .hidden = with(kLockedNoVPN, {"sync", "dashboard", "newTicket", "chat", "requestHelp", "install",
                                     "backup", "about", "machineHeader", "host", "user", "ip", "os",
                                     "agentVersion", "server", "lastCheckin", "viewLogs", "restart"})});
  v.push_back({.name = "hide switches set to false show",
               .switches = std::map<std::string, bool>{{"hide_sync_now", false}, {"hide_about", false}},
               .hidden = kLockedNoVPN});
  // The cleaner needs both the switch and a found binary; the two cases after this one each lack
  // one of them.
  v.push_back({.name = "cleaner shown only when found and switched on",
               .switches = std::map<std::string, bool>{{"show_mac_cleaning_agent", true}},
               .cleanerFound = true,
               .hidden = without(kLockedNoVPN, {"cleaner"})});
  v.push_back({.name = "cleaner switched on but not found",
               .switches = std::map<std::string, bool>{{"show_mac_cleaning_agent", true}},
               .hidden = kLockedNoVPN});
  v.push_back({.name = "cleaner found but not switched on", .cleanerFound = true, .hidden = kLockedNoVPN});
  // Connected shows the toggle as "VPN On", checked, plus Copy IP. Pause stays hidden while
  // locked.
  v.push_back({.name = "VPN connected",
               .netbird = kConnected,
               .hidden = {"cleaner", "diagnostics", "vpnPause"},
               .toggleTitle = "VPN On",
               .toggleChecked = true});
  v.push_back({.name = "VPN connected, unlocked: pause shows",
               .unlocked = true,
               .netbird = kConnected,
               .hidden = {"cleaner"},
               .adminTitle = "Unlocked (4m)",
               .toggleTitle = "VPN On",
               .toggleChecked = true});
  // The app's own pause renames Pause to "Resume VPN", which is still hidden while locked.
  v.push_back({.name = "own pause, locked: Resume hidden",
               .netbird = kManualPause,
               .hidden = {"cleaner", "diagnostics", "vpnPause"},
               .pauseTitle = "Resume VPN"});
  v.push_back({.name = "own pause, unlocked: Resume shows",
               .unlocked = true,
               .netbird = kManualPause,
               .hidden = {"cleaner"},
               .adminTitle = "Unlocked (4m)",
               .pauseTitle = "Resume VPN"});
  // Although connected is true, the suspension leaves the toggle at "VPN Off" and unchecked. Copy
  // IP is hidden and Pause keeps its usual title.
  v.push_back({.name = "suspended for another reason",
               .unlocked = true,
               .netbird = kOtherPause,
               .hidden = {"cleaner", "vpnCopyIP"},
               .adminTitle = "Unlocked (4m)"});
  // When netbird is not installed, all three VPN rows are hidden even while unlocked.
  v.push_back({.name = "VPN not installed",
               .unlocked = true,
               .netbird = kNotInstalled,
               .hidden = {"cleaner", "vpnToggle", "vpnPause", "vpnCopyIP"},
               .adminTitle = "Unlocked (4m)"});
  // A file that does not parse gives the same result as no file.
  v.push_back({.name = "damaged netbird file reads as none", .netbird = "{not json", .hidden = kLockedNoVPN});
  // With the server-driven menu only the cleaner is decided; the rest keeps its prior state
  // (all shown here, as the fixture creates them).
  v.push_back(
      {.name = "server-driven menu: cleaner decided, nothing else touched",
       .switches = std::map<std::string, bool>{{"show_mac_cleaning_agent", true}, {"hide_about", true}},
       .cleanerFound = true,
       .v2 = true,
       .hidden = {},
       .adminTitle = "initial",
       .toggleTitle = "initial",
       .pauseTitle = "initial"});
  // In the server-driven menu a missing cleaner binary hides the cleaner, and nothing else
  // changes.
  v.push_back({.name = "server-driven menu: cleaner hidden when not found",
               .v2 = true,
               .hidden = {"cleaner"},
               .adminTitle = "initial",
               .toggleTitle = "initial",
               .pauseTitle = "initial"});
  return v;
}

TEST(VisibilityPolicy, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    test::TestApp t;
    App& app = *t.app;
    // Governed items start shown with the title "initial", so any title or hiding the policy
    // applies can be seen.
    for (const auto& n : kGoverned) app.menu.*(n.item) = t.tray.addMenuItem("initial", n.name);
    app.menu.menuAdmin = t.tray.addMenuItem("initial", "admin");
    // Ungoverned items start hidden, so a policy that showed one would fail the check at the end.
    for (const auto& n : kUngoverned) {
      app.menu.*(n.item) = t.tray.addMenuItem(n.name, n.name);
      (app.menu.*(n.item)).hide();
    }
    if (c.netbird) t.writeInstallFile("netbird_status.json", c.netbird);
    // The stub also checks that the policy asks for the cleaner in the install directory for
    // "darwin". It returns a path only when the case says the binary is found.
    app.resolveCleanerPath = [&](const std::string& dir, const std::string& os) {
      EXPECT_EQ(dir, app.paths.installDir);
      EXPECT_EQ(os, "darwin");
      return c.cleanerFound ? std::string("/usr/local/bin/vt-cleaner") : std::string();
    };
    app.managerInstalled = [&] { return c.managerFound; };
    if (c.v2) app.menuV2Active = true;
    {
      // The admin lock and tray config are set under stateMu, the mutex that guards them.
      std::lock_guard lock(app.stateMu);
      app.adminUnlocked = c.unlocked;
      // Unlocking ends 4m30s from now, which the policy shows as "Unlocked (4m)".
      app.adminUntil = t.clock.mono() + 4min + 30s;
      app.trayConfig.hideExitForUsers = c.hideExitForUsers;
      app.trayConfig.adminPasswordHash = c.hash;
      app.trayConfig.builtinVisibility = c.switches;
    }

    applyVisibilityPolicy(app);

    for (const auto& n : kGoverned)
      EXPECT_EQ((app.menu.*(n.item)).hidden(), c.hidden.count(n.name) == 1) << n.name;
    for (const auto& n : kUngoverned) EXPECT_TRUE((app.menu.*(n.item)).hidden()) << n.name << " was touched";
    EXPECT_EQ(app.menu.menuAdmin.title(), c.adminTitle);
    EXPECT_EQ(app.menu.menuVPNToggle.title(), c.toggleTitle);
    // In the server-driven menu only the toggle's title is compared, not its check mark.
    if (!c.v2) {
      EXPECT_EQ(app.menu.menuVPNToggle.checked(), c.toggleChecked);
    }
    EXPECT_EQ(app.menu.menuVPNPause.title(), c.pauseTitle);
  }
}

TEST(VisibilityPolicy, AdminItemTooltipsAndExpiredUnlock) {
  test::TestApp t;
  App& app = *t.app;
  // The item starts with a different title; the policy sets it to "Locked" along with the tooltip
  // and a template icon.
  app.menu.menuAdmin = t.tray.addMenuItem("Admin Locked — click to unlock", "");
  app.resolveCleanerPath = [](const std::string&, const std::string&) { return std::string(); };
  app.managerInstalled = [] { return false; };
  applyVisibilityPolicy(app);
  const systray::Snapshot before = t.tray.snapshot();
  const auto* locked = before.find("Locked");
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->tooltip, "Admin controls are locked. Click to unlock.");
  EXPECT_TRUE(locked->templateIcon);

  {
    std::lock_guard lock(app.stateMu);
    app.adminUnlocked = true;
    // Three seconds past the end still reads as unlocked, and the remaining time shows as "(0s)",
    // not a negative value.
    app.adminUntil = t.clock.mono() - 3s;  // expired, the watcher has not relocked yet
  }
  applyVisibilityPolicy(app);
  const systray::Snapshot after = t.tray.snapshot();
  const auto* open = after.find("Unlocked (0s)");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->tooltip, "Admin controls are unlocked. Click to lock now.");
  EXPECT_FALSE(open->templateIcon) << "the active glyph is a colour image";
}

// No menu item is created, yet the VPN status and cleaner path would make items show. The policy
// must neither fail nor add items.
TEST(VisibilityPolicy, AbsentItemsAreSkipped) {
  test::TestApp t;
  t.writeInstallFile("netbird_status.json", kConnected);
  t.app->resolveCleanerPath = [](const std::string&, const std::string&) { return std::string("/x"); };
  applyVisibilityPolicy(*t.app);  // no item exists: nothing to do, nothing breaks
  EXPECT_TRUE(t.tray.snapshot().items.empty());
}

}  // namespace
}  // namespace vt
