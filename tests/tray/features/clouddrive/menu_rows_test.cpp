/*
 * Checks cloudDriveMenuRows and addCloudDriveMenuSection. The first turns clouddrive_status.json
 * and roaming_status.json into a tree of CloudDriveMenuRow values with title, kind, icon state,
 * tooltip and children. The second draws that tree into the fake tray and wires each row to agent
 * commands. The row tests write status files into a TestApp and compare titles level by level. The
 * click test works through tray snapshots: it finds a row by title, waits for its listener,
 * clicks, and then checks the agent's requests and the notices the runner captured.
 */
#include "features/clouddrive/menu_rows.h"

#include <gtest/gtest.h>

#include "features/clouddrive/pending.h"
#include "services/notifications.h"
#include "support/fakes.h"
#include "support/loopback_server.h"
#include "support/notes.h"
#include "support/polling.h"
#include "wiring/ready.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;
using Kind = CloudDriveMenuRow::Kind;

// Titles of one level only; children need their own call.
std::vector<std::string> titles(const std::vector<CloudDriveMenuRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

TEST(CloudDriveMenuRows, RowSetPerDriveState) {
  struct Case {
    const char* name;
    std::string record;
    bool unlocked = false;
    bool claimFirst = false;
    std::string title;
    bool activeIcon;
    std::vector<std::string> sub;
  };
  // Fields every case shares. Each case adds only its state fields.
  const std::string base = R"("id":"d","name":"Team","protocol":"SMB")";
  // Unlocking adds Connection Options and the admin cache row, and the has_override and
  // has_policy_override flags mark them with ★. A running operation or a fresh claim leads the
  // submenu and sets the title. An unknown operation leaves an empty row. An error row appears
  // only when idle, as a hint in place of the raw error. desired_state "disconnected" hides Show
  // Folder, and persistent_connection keeps it while disconnected.
  const std::vector<Case> cases = {
      {"mounted and idle",
       "{" + base + R"(,"mounted":true})",
       false,
       false,
       "Team — SMB — Connected",
       true,
       {"Show Folder", "Disconnect", "Refresh index", "View Logs"}},
      {"mounted, unlocked, no overrides",
       "{" + base + R"(,"mounted":true})",
       true,
       false,
       "Team — SMB — Connected",
       true,
       {"Show Folder", "Disconnect", "Refresh index", "View Logs", "Connection Options",
        "Cache Settings (admin)"}},
      {"unlocked with override markers",
       "{" + base + R"(,"has_override":true,"has_policy_override":true})",
       true,
       false,
       "Team — SMB — Disconnected",
       false,
       {"Connect", "Refresh index", "View Logs", "Connection Options ★", "Cache Settings (admin) ★"}},
      {"desired state disconnected",
       "{" + base + R"(,"desired_state":"disconnected","auto_mount":true})",
       false,
       false,
       "Team — SMB — Disconnected",
       false,
       {"Connect", "Refresh index", "View Logs"}},
      {"may connect lazily",
       "{" + base + R"(,"persistent_connection":true})",
       false,
       false,
       "Team — SMB — Disconnected",
       false,
       {"Show Folder", "Connect", "Refresh index", "View Logs"}},
      {"waiting for the route",
       "{" + base + R"(,"operation":"waiting_for_route"})",
       false,
       false,
       "Team — SMB — Waiting for file server route…",
       false,
       {"Waiting for file server route…", "Refresh index", "View Logs"}},
      {"fresh claim before the agent shows it",
       "{" + base + "}",
       false,
       true,
       "Team — SMB — Connecting…",
       true,
       {"Connecting…", "Refresh index", "View Logs"}},
      {"unknown operation",
       "{" + base + R"(,"mounted":true,"operation":"defragmenting"})",
       false,
       false,
       "Team — SMB — Connected",
       true,
       {"", "Show Folder", "Refresh index", "View Logs"}},
      {"error while pending: no error row",
       "{" + base + R"(,"operation":"disconnecting","last_error":"FUSE gone"})",
       false,
       false,
       "Team — SMB — Disconnecting…",
       false,
       {"Disconnecting…", "Show Folder", "Refresh index", "View Logs"}},
      {"error when idle",
       "{" + base + R"(,"last_error":"fuse missing"})",
       false,
       false,
       "Team — SMB — Disconnected",
       false,
       {"Mount needs macFUSE/WinFSP installed", "Connect", "Refresh index", "View Logs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    t.writeInstallFile("clouddrive_status.json", "[" + c.record + "]");
    // A claim at the current fake time is fresh, so it shows before the agent reports any
    // operation.
    if (c.claimFirst) claimCloudDrivePending(*t.app, "d", "connecting", t.clock.mono());
    const auto rows = cloudDriveMenuRows(*t.app, c.unlocked);
    // With no roaming file there are no conflict rows, so the drive row is always third.
    ASSERT_EQ(titles(rows), (std::vector<std::string>{"Sync Now", "Settings...", c.title}));
    const CloudDriveMenuRow& drive = rows[2];
    EXPECT_EQ(drive.kind, Kind::Checkable);
    EXPECT_EQ(drive.iconActive, c.activeIcon);
    EXPECT_EQ(titles(drive.children), c.sub);
    // The error is the drive row's tooltip, also while an operation hides the error row.
    EXPECT_EQ(drive.tooltip, decodeCloudDriveSnaps("[" + c.record + "]").drives[0].lastError);
  }
}

TEST(CloudDriveMenuRows, RoamingAndPolicyTitles) {
  TestApp t;
  // Each conflict gets a disabled row ahead of the rest. The location is used when it is set, and
  // the hostname when it is empty, which switches "at" to "on".
  t.writeInstallFile("roaming_status.json", R"({"username":"ann","has_conflict":true,"conflicts":[
      {"hostname":"mac2","location":"Berlin"},{"hostname":"pc3","location":""}]})");
  t.writeInstallFile("clouddrive_status.json",
                     R"([{"id":"d","name":"T","auto_mount":true,"auto_mount_source":"endpoint_override"}])");
  const auto rows = cloudDriveMenuRows(*t.app, true);
  EXPECT_EQ(titles(rows),
            (std::vector<std::string>{"ann also active at Berlin", "ann also active on pc3", "Sync Now",
                                      "Settings...", "T — Cloud Drive — Disconnected"}));
  EXPECT_EQ(rows[0].kind, Kind::Disabled);
  const auto& options = rows[4].children.at(4);
  ASSERT_EQ(options.title, "Connection Options");
  EXPECT_EQ(titles(options.children),
            (std::vector<std::string>{"Connect on startup: On (this Mac)", "Startup: Use template",
                                      "Startup: Turn On", "Startup: Turn Off", "────────",
                                      "Persistent connection: Off (template)", "Persistent: Use template",
                                      "Persistent: Turn On", "Persistent: Turn Off", "────────",
                                      "Reset endpoint overrides"}));

  // An empty conflict list gives no rows despite has_conflict. An unreadable status file gives no
  // drive rows at all, only the two fixed rows.
  t.writeInstallFile("roaming_status.json", R"({"has_conflict":true,"conflicts":[]})");
  t.writeInstallFile("clouddrive_status.json", "[{");
  EXPECT_EQ(titles(cloudDriveMenuRows(*t.app, false)), (std::vector<std::string>{"Sync Now", "Settings..."}));
}

TEST(CloudDriveMenuRows, DrawnRowsActOnClicks) {
  LoopbackServer agent(LoopbackServer::reply(200, R"({"ok":true})"));
  TestApp t({}, Endpoints{agent.base()});
  connectFeatures(*t.app);
  t.writeInstallFile("clouddrive_status.json", R"([{"id":"d","name":"T","mounted":true}])");
  {
    // Unlocks admin mode for five fake minutes, under stateMu.
    std::lock_guard lock(t.app->stateMu);
    t.app->adminUnlocked = true;
    t.app->adminUntil = t.clock.mono() + 5min;
  }
  systray::Item section = t.tray.addMenuItem("Cloud Drives", "");
  std::vector<systray::Item> tracked;
  // The callback is given every item created, at any depth.
  addCloudDriveMenuSection(*t.app, section, true, [&](systray::Item i) { tracked.push_back(i); });
  // This matches the unlocked, mounted tree: the two fixed rows, the drive row, its four action
  // rows, Connection Options with its eleven children, and the admin cache row.
  EXPECT_EQ(tracked.size(), 2u + 1u + 4u + 1u + 11u + 1u) << "every item, at any depth";
  EXPECT_EQ(t.app->tasks.active(), 0) << "a row that nobody clicks holds no task";

  const systray::Snapshot snap = t.tray.snapshot();
  const systray::ItemState* drive = snap.find("T — Cloud Drive — Connected");
  ASSERT_NE(drive, nullptr);
  // A mounted drive draws as checked.
  EXPECT_TRUE(drive->checkable && drive->checked);
  auto click = [&](const char* title) {
    const systray::Snapshot now = t.tray.snapshot();
    const systray::ItemState* row = now.find(title);
    ASSERT_NE(row, nullptr) << title;
    const uint64_t id = row->id;
    // Click listeners may be attached after drawing, so the click waits until this row has exactly
    // one.
    ASSERT_TRUE(test::eventually([&] { return t.tray.listenerCount(id) == 1; })) << title;
    EXPECT_EQ(t.tray.click(id), systray::ClickResult::Delivered);
  };
  auto notified = [&](const char* text) {
    for (const test::Note& n : test::notes(t.runner))
      if (n.text.find(text) != std::string::npos) return true;
    return false;
  };
  click("Disconnect");
  ASSERT_TRUE(test::eventually([&] { return agent.seen().size() == 1; }));
  EXPECT_EQ(agent.seen()[0].body, R"({"cmd":"__CLOUD_DRIVE_UNMOUNT__d"})");
  // Its outcome is told before the clock moves on.
  ASSERT_TRUE(test::eventually([&] { return notified("Disconnect done."); }));

  // The unlock ends before the menu is redrawn: the admin row checks again and sends nothing. Its
  // warning is the click's only answer: shown even right after another notice.
  t.clock.advance(6min);
  // A fresh notice just before the click, so the admin warning must get past the notice throttle.
  showNotification(*t.app, "Vantor Agent", "Something else");
  // The row was drawn while unlocked, but the unlock expired 6 minutes into its 5-minute window.
  click("Startup: Turn Off");
  ASSERT_TRUE(test::eventually([&] { return notified("Admin"); }))
      << testing::PrintToString(test::notes(t.runner));
  // Only the earlier Disconnect reached the agent.
  EXPECT_EQ(agent.seen().size(), 1u);
}

}  // namespace
}  // namespace vt
