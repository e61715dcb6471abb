/*
 * Tests the parts of the built-in menu that follow agent status. updateContextualItemsLocked
 * shows, hides and retitles the reboot, deferral, update and restart items. updateInfoPanelLocked
 * fills the Diagnostics rows and sets the VPN status line and icon. ContextFixture builds the
 * legacy menu, then writes lastStatus (and agentConfig for the panel) and calls each Locked
 * function while holding stateMu. Results are read back by item id from the fake tray's snapshot,
 * and ago() turns a duration into an RFC 3339 time relative to the fake clock.
 */
#include "services/contextual.h"

#include <gtest/gtest.h>

#include "base/textfmt.h"
#include "services/menu_icons.h"
#include "services/builtin_menu.h"
#include "services/status.h"
#include "support/fakes.h"

namespace vt {
namespace {

// Depth-first search by id through nested children, since some checked items live in submenus;
// returns null when no item has the id.
const systray::ItemState* byID(const std::vector<systray::ItemState>& items, uint64_t id) {
  for (const auto& s : items) {
    if (s.id == id) return &s;
    if (auto* c = byID(s.children, id)) return c;
  }
  return nullptr;
}

// Title, tooltip and visibility only, compared as a whole; the printer below makes a failed
// comparison readable.
struct ItemView {
  std::string title, tooltip;
  bool visible = false;
  bool operator==(const ItemView&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ItemView& v) {
  return os << "{" << v.title << " | " << v.tooltip << " | " << (v.visible ? "shown" : "hidden") << "}";
}

struct ContextFixture {
  // env goes to the TestApp, letting cases set variables such as USER or VT_TARGET_AGENT_VERSION.
  explicit ContextFixture(std::map<std::string, std::string> env = {}) : t(std::move(env)) {
    buildBuiltinMenu(app, false);
  }

  ItemView view(const systray::Item& item) {
    auto snap = t.tray.snapshot();
    auto* s = byID(snap.items, item.id());
    // A missing item gives a default view (empty texts, hidden), so a vanished item fails against
    // any real expectation.
    return s ? ItemView{s->title, s->tooltip, s->visible} : ItemView{};
  }
  void contextual(const AgentStatus& s) {
    std::lock_guard lock(app.stateMu);
    app.lastStatus = s;
    updateContextualItemsLocked(app);
  }
  // cfg defaults to empty, so the Host and Server rows fall back to — unless a case supplies a
  // config.
  void infoPanel(const AgentStatus& s, AgentConfig cfg = {}) {
    std::lock_guard lock(app.stateMu);
    app.lastStatus = s;
    app.agentConfig = std::move(cfg);
    updateInfoPanelLocked(app);
  }
  // Gives the time d before the fake clock's now; a negative d gives a time in the future.
  std::string ago(Duration d) {
    return rfc3339UTCNano(
        std::chrono::duration_cast<std::chrono::nanoseconds>((t.clock.now() - d).time_since_epoch()).count());
  }

  test::TestApp t;
  App& app = *t.app;
};

// Builds a status that needs a reboot; remaining defaults to 2 and shows up in the slot titles.
AgentStatus reboot(bool canDefer, std::vector<int64_t> options, int64_t remaining = 2) {
  AgentStatus s;
  s.rebootRequired = true;
  s.canDefer = canDefer;
  s.deferralOptionsMinutes = std::move(options);
  s.remainingDefers = remaining;
  return s;
}

TEST(ContextualItems, RebootDurationLabel) {
  struct Case {
    int64_t minutes;
    const char* want;
  } cases[] = {{1440, "1 day(s)"},   {2880, "2 day(s)"}, {0, "0 day(s)"},    {120, "2 hour(s)"},
               {1140, "19 hour(s)"}, {60, "1 hour(s)"},  {90, "90 minutes"}, {1, "1 minutes"}};
  // Whole days are shown in days (0 included), whole hours in hours, and anything else in minutes:
  // 1140 becomes 19 hours, but 90 is not a whole hour and stays as minutes.
  for (const auto& tc : cases) EXPECT_EQ(rebootDurationLabel(tc.minutes), tc.want) << tc.minutes;
}

TEST(ContextualItems, DeferralSlots) {
  const std::string tip = "Defers this reboot without changing its hard deadline";
  // The three fixed deferral items act as slots. When deferral is allowed, option i retitles slot
  // i as "Defer <label> (<remaining> remaining)" with a shared tooltip. Unused slots, and every
  // slot when deferral is off, keep their built titles and are hidden. Options past the third are
  // dropped, and the reboot item itself is always shown.
  struct Case {
    const char* name;
    AgentStatus status;
    ItemView slot[3];
  } cases[] = {
      {"three options",
       reboot(true, {60, 1140, 2880}),
       {{"  Defer 1 hour(s) (2 remaining)", tip, true},
        {"  Defer 19 hour(s) (2 remaining)", tip, true},
        {"  Defer 2 day(s) (2 remaining)", tip, true}}},
      {"two options",
       reboot(true, {30, 45}, 1),
       {{"  Defer 30 minutes (1 remaining)", tip, true},
        {"  Defer 45 minutes (1 remaining)", tip, true},
        {"  Defer until tomorrow", "Defer the reboot until tomorrow", false}}},
      {"cannot defer",
       reboot(false, {60}),
       {{"  Defer 1 hour", "Defer the reboot for one hour", false},
        {"  Defer until 7pm tonight", "Defer the reboot until 7pm today", false},
        {"  Defer until tomorrow", "Defer the reboot until tomorrow", false}}},
      {"fourth option never shown",
       reboot(true, {1, 2, 3, 4}, 0),
       {{"  Defer 1 minutes (0 remaining)", tip, true},
        {"  Defer 2 minutes (0 remaining)", tip, true},
        {"  Defer 3 minutes (0 remaining)", tip, true}}},
  };
  for (const auto& tc : cases) {
    ContextFixture f;
    f.contextual(tc.status);
    const systray::Item slots[] = {f.app.menu.menuDefer1h, f.app.menu.menuDefer7pm,
                                   f.app.menu.menuDeferTomorrow};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.view(slots[i]), tc.slot[i]) << tc.name << " slot " << i;
    EXPECT_TRUE(f.view(f.app.menu.menuReboot).visible) << tc.name;
  }
}

TEST(ContextualItems, RebootItem) {
  struct Case {
    const char* name;
    std::string deadline, message, impact;
    ItemView want;
  } cases[] = {
      {"no deadline",
       "",
       "Security update",
       "5 minutes",
       {"Reboot required — click to restart now", "Security update 5 minutes", true}},
      {"deadline verbatim",
       "2027-01-20 18:00 local",
       "",
       "  ",
       {"Reboot required by 2027-01-20 18:00 local — restart now", "", true}},
      {"empty texts", "", "", "", {"Reboot required — click to restart now", "", true}},
  };
  // Without a deadline the title is fixed and the tooltip joins message and impact with a space. A
  // deadline goes into the title verbatim. An empty message with an impact of only spaces gives an
  // empty tooltip.
  for (const auto& tc : cases) {
    ContextFixture f;
    AgentStatus s = reboot(false, {});
    s.hardDeadline = tc.deadline;
    s.rebootMessage = tc.message;
    s.impact = tc.impact;
    f.contextual(s);
    EXPECT_EQ(f.view(f.app.menu.menuReboot), tc.want) << tc.name;
  }
  ContextFixture f;
  f.contextual(reboot(true, {60}));
  // A later status without rebootRequired hides the reboot item and the deferral slots again.
  f.contextual(AgentStatus{});
  EXPECT_FALSE(f.view(f.app.menu.menuReboot).visible);
  EXPECT_FALSE(f.view(f.app.menu.menuDefer1h).visible);
}

// The update item shows whenever version differs from the target, even when the target is older.
// An empty target falls back to VT_TARGET_AGENT_VERSION from the environment, and a hidden item
// keeps its built title.
TEST(ContextualItems, UpdateAndRestartItems) {
  struct Case {
    const char* name;
    std::string version, target;
    std::map<std::string, std::string> env;
    bool updateShown;
    std::string updateTitle;
  } cases[] = {
      {"behind target", "2.0", "2.1", {}, true, "\u2191 Update available → 2.1 (click to trigger now)"},
      {"target older still pending",
       "2.0",
       "1.9",
       {},
       true,
       "\u2191 Update available → 1.9 (click to trigger now)"},
      {"at target", "2.0", "2.0", {}, false, "Update available"},
      {"target from environment",
       "2.0",
       "",
       {{"VT_TARGET_AGENT_VERSION", "3.0"}},
       true,
       "\u2191 Update available → 3.0 (click to trigger now)"},
  };
  for (const auto& tc : cases) {
    ContextFixture f(tc.env);
    AgentStatus s;
    s.version = tc.version;
    s.targetVersion = tc.target;
    f.contextual(s);
    auto v = f.view(f.app.menu.menuUpdate);
    EXPECT_EQ(v.visible, tc.updateShown) << tc.name;
    EXPECT_EQ(v.title, tc.updateTitle) << tc.name;
    if (tc.updateShown) {
      EXPECT_EQ(v.tooltip,
                "Agent is behind the server's target version. Click to trigger a sync / self-update.");
    }
  }

  // The restart item shows only when the last check-in parses and is more than 10 minutes old.
  // Exactly 10 minutes does not count, and an empty or unparseable time leaves it hidden.
  struct Restart {
    const char* name;
    std::function<std::string(ContextFixture&)> checkin;
    bool shown;
  } restarts[] = {
      {"11 minutes", [](ContextFixture& f) { return f.ago(11min); }, true},
      {"10 minutes", [](ContextFixture& f) { return f.ago(10min); }, false},
      {"empty", [](ContextFixture&) { return std::string(); }, false},
      {"unparseable", [](ContextFixture&) { return std::string("last week"); }, false},
  };
  for (const auto& tc : restarts) {
    ContextFixture f;
    AgentStatus s;
    s.lastCheckin = tc.checkin(f);
    f.contextual(s);
    EXPECT_EQ(f.view(f.app.menu.menuRestartAgentNow).visible, tc.shown) << tc.name;
  }
}

TEST(ContextualItems, ServerDrivenMenuLeavesThemAlone) {
  ContextFixture f;
  f.app.menuV2Active = true;
  // changeCount counts tray mutations; with menuV2Active set, the contextual update must make
  // none. The info panel still updates, as the Agent: 1 title shows.
  const uint64_t before = f.t.tray.changeCount();
  AgentStatus s = reboot(true, {60});
  s.version = "1";
  s.targetVersion = "2";
  f.contextual(s);
  EXPECT_EQ(f.t.tray.changeCount(), before);

  f.infoPanel(s);
  EXPECT_EQ(f.app.menu.menuAgentVersion.title(), "Agent: 1");
}

// Every row falls back to — except OS, which falls back to darwin/amd64, and Transport, which
// shows none (offline). Host and Server come from the config, and User comes from primaryUser
// first, then USER, then USERNAME when USER is empty.
TEST(InfoPanel, Rows) {
  struct Case {
    const char* name;
    std::function<void(AgentStatus&, ContextFixture&)> setup;
    AgentConfig config;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;  // host, user, IP, OS, agent, server, check-in, transport
  } cases[] = {
      {"all fallbacks",
       [](AgentStatus&, ContextFixture&) {},
       {},
       {},
       {"Host: —", "User: —", "IP: —", "OS: darwin/amd64", "Agent: —", "Server: —", "Last check-in: —",
        "Transport: none (offline)"}},
      {"all values",
       [](AgentStatus& s, ContextFixture& f) {
         s.primaryUser = "ann";
         s.lanIP = "10.1.2.3";
         s.os = "macOS 15.1";
         s.agentVersion = "2.4.0";
         // Ignored for the Agent row because agentVersion is set.
         s.version = "old";
         // A check-in 90 seconds ago is shown in whole minutes, rounded down: 1m ago.
         s.lastCheckin = f.ago(90s);
         s.transport = "wss";
         s.connected = true;
       },
       {"https://rmm.example/", "key", "mac-01"},
       {{"USER", "bob"}},
       {"Host: mac-01", "User: ann", "IP: 10.1.2.3", "OS: macOS 15.1", "Agent: 2.4.0",
        "Server: https://rmm.example/", "Last check-in: 1m ago", "Transport: wss"}},
      {"USERNAME after an empty USER",
       [](AgentStatus& s, ContextFixture&) {
         s.version = "1.0";
         // Shown as the check-in because lastCheckin is empty.
         s.updated = "2027-01-15T08:00:00Z";
       },
       {},
       {{"USER", ""}, {"USERNAME", "carol"}},
       {"Host: —", "User: carol", "IP: —", "OS: darwin/amd64", "Agent: 1.0", "Server: —",
        "Last check-in: 2027-01-15T08:00:00Z", "Transport: none (offline)"}},
      {"unparseable check-in shown verbatim",
       [](AgentStatus& s, ContextFixture&) {
         s.lastCheckin = "sometime";
         // Not used, because lastCheckin has text even though it does not parse; that text is
         // shown as it is.
         s.updated = "ignored";
       },
       {},
       {{"USER", "dave"}},
       {"Host: —", "User: dave", "IP: —", "OS: darwin/amd64", "Agent: —", "Server: —",
        "Last check-in: sometime", "Transport: none (offline)"}},
      {"future check-in",
       [](AgentStatus& s, ContextFixture& f) { s.lastCheckin = f.ago(-5s); },
       {},
       {},
       {"Host: —", "User: —", "IP: —", "OS: darwin/amd64", "Agent: —", "Server: —", "Last check-in: -5s ago",
        "Transport: none (offline)"}},
  };
  for (const auto& tc : cases) {
    ContextFixture f(tc.env);
    AgentStatus s;
    tc.setup(s, f);
    f.infoPanel(s, tc.config);
    const auto& m = f.app.menu;
    std::vector<std::string> got = {
        m.menuHost.title(),         m.menuUser.title(),   m.menuIP.title(),          m.menuOS.title(),
        m.menuAgentVersion.title(), m.menuServer.title(), m.menuLastCheckin.title(), m.menuTransport.title()};
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

// The VPN line comes from netbird_status.json. No file, an empty file or a non-boolean installed
// gives —, and JSON null or installed false gives not installed. suspended wins over connected and
// always shows a parenthesised reason, even an empty one. Otherwise the line is connected, with
// the IP when known, or disconnected, preferring reason over error. Only the connected state uses
// the vpn.active icon and drops the template flag.
TEST(InfoPanel, VPNStatusLineAndIcon) {
  const std::string long80(80, 'e');
  struct Case {
    const char* name;
    const char* file;  // null: no file
    std::string line;
    bool active;
  } cases[] = {
      {"no file", nullptr, "VPN: —", false},
      {"empty file", "", "VPN: —", false},
      {"null", "null", "VPN: not installed", false},
      {"odd type", R"({"installed":"yes","connected":true})", "VPN: —", false},
      {"not installed", R"({"installed":false,"connected":true})", "VPN: not installed", false},
      {"paused",
       R"({"installed":true,"connected":true,"suspended":true,"suspended_reason":"manual_bypass:15m"})",
       "VPN: paused (manual_bypass:15m)", false},
      {"paused without reason", R"({"installed":true,"suspended":true})", "VPN: paused ()", false},
      {"connected", R"({"installed":true,"connected":true,"netbird_ip":"100.64.1.9"})",
       "VPN: connected (100.64.1.9)", true},
      {"connected without address", R"({"installed":true,"connected":true})", "VPN: connected", true},
      {"disconnected", R"({"installed":true})", "VPN: disconnected", false},
      {"reason before error", R"({"installed":true,"reason":"login required","error":"x"})",
       "VPN: disconnected — login required", false},
      {"long error cut", nullptr, "", false},
  };
  for (const auto& tc : cases) {
    ContextFixture f;
    std::string want = tc.line;
    // This case builds its file here instead of in the table. An 80-character error with an empty
    // reason is cut to its first 57 characters plus "...", which also shows that an empty reason
    // falls through to the error.
    if (std::string(tc.name) == "long error cut") {
      f.t.writeInstallFile("netbird_status.json",
                           R"({"installed":true,"reason":"","error":")" + long80 + R"("})");
      want = "VPN: disconnected — " + long80.substr(0, 57) + "...";
    } else if (tc.file) {
      f.t.writeInstallFile("netbird_status.json", tc.file);
    }
    f.infoPanel(AgentStatus{});
    EXPECT_EQ(f.app.menu.menuVPNStatus.title(), want) << tc.name;
    auto snap = f.t.tray.snapshot();
    auto* vpn = byID(snap.items, f.app.menu.menuVPN.id());
    ASSERT_TRUE(vpn);
    EXPECT_EQ(vpn->icon, *menuIconPNG(tc.active ? "vpn.active" : "vpn")) << tc.name;
    EXPECT_EQ(vpn->templateIcon, !tc.active) << tc.name;
  }
}

}  // namespace
}  // namespace vt
