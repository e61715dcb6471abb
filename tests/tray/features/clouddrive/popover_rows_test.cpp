/*
 * Tests addCloudDrivePopoverRows. It reads clouddrive_status.json and roaming_status.json from the
 * install directory and draws the panel through a sink of three callbacks: header, row and
 * separator. Rows turns each call into one string, so a whole panel compares as a single vector.
 * It also keeps each row's action under its label, so a test can click a row later. The second
 * test clicks rows against a loopback agent and watches both the request sent and the
 * notifications.
 */
#include "features/clouddrive/popover_rows.h"

#include <gtest/gtest.h>

#include "support/fakes.h"
#include "support/loopback_server.h"
#include "support/notes.h"
#include "support/polling.h"
#include "wiring/ready.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;

// Each row as "<depth>|<label>|<icon>|<flags>" (e enabled, a active, c checked, x has an action);
// headers as "<depth>#<label>", separators as "---".
struct Rows {
  // Drawn entries in call order, in the formats described above; headers also carry "|<icon>"
  // after the label.
  std::vector<std::string> lines;
  // Keyed by label, so a later row with the same label would replace an earlier row's action.
  std::map<std::string, std::function<void()>> actions;
  CloudDrivePopoverSink sink() {
    return {[this](const std::string& label, const std::string& icon, int depth) {
              lines.push_back(std::to_string(depth) + "#" + label + "|" + icon);
            },
            [this](const std::string& label, const std::string& icon, const std::string& control, int depth,
                   bool enabled, bool active, bool checked, std::function<void()> action) {
              // No row drawn here uses a control, so any control string is a test failure.
              EXPECT_EQ(control, "");
              std::string flags = std::string(enabled ? "e" : "") + (active ? "a" : "") +
                                  (checked ? "c" : "") + (action ? "x" : "");
              lines.push_back(std::to_string(depth) + "|" + label + "|" + icon + "|" + flags);
              // Rows without an action (warnings, errors) are drawn but cannot be clicked.
              if (action) actions[label] = std::move(action);
            },
            [this] { lines.push_back("---"); }};
  }
};

TEST(CloudDrivePopoverRows, RowLists) {
  struct Case {
    const char* name;
    std::string drives, roaming;
    bool unlocked;
    std::vector<std::string> want;
  };
  // Sync Now and Settings are drawn in every case, after any roaming rows and before the drive
  // rows; with() splices them between head and tail.
  const std::vector<std::string> fixed = {"1|Sync Now|sync|ex", "1|Settings...|drive|ex"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), fixed.begin(), fixed.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Cases in order. A status-file operation alone does not change a row's label. An error shows as
  // a disabled warning row with no action. Show Folder appears when the drive is mounted or
  // auto_mount is set. The admin rows appear only when unlocked, and Reset only with has_override.
  // Drive JSON of "null" or "[{" draws no drive rows. A conflict with a location reads "at
  // <location>", otherwise "on <hostname>".
  const std::vector<Case> cases = {
      {"mounted SMB drive",
       R"([{"id":"d","name":"Team","protocol":"SMB","mounted":true,"operation":"disconnecting"}])", "", false,
       with({}, {"---", "1|Team - SMB - Connected|drive|eacx", "2|Show Folder|folder|ex",
                 "2|Disconnect|drive|ex", "2|Refresh index|sync|ex", "2|View Logs|folder|ex", "---"})},
      {"connecting: no pending state, error row shown",
       R"([{"id":"d","name":"A","backend":"s3","operation":"connecting","last_error":"FUSE missing"}])", "",
       false,
       with({}, {"---", "1|A - S3 - Disconnected|drive|ex", "2|Mount needs macFUSE/WinFSP installed|warning|",
                 "2|Connect|drive|ex", "2|Refresh index|sync|ex", "2|View Logs|folder|ex", "---"})},
      {"unlocked with an override",
       R"([{"id":"d","name":"A","protocol":"NFS","has_override":true,"auto_mount":true}])", "", true,
       with({}, {"---", "1|A - NFS - Disconnected|drive|ex", "2|Show Folder|folder|ex", "2|Connect|drive|ex",
                 "2|Refresh index|sync|ex", "2|View Logs|folder|ex", "2|Cache Settings (admin)|drive|ex",
                 "2|Reset endpoint overrides|refresh|ex", "---"})},
      {"unlocked without overrides", R"([{"id":"d","name":"A","protocol":"NFS"}])", "", true,
       with({}, {"---", "1|A - NFS - Disconnected|drive|ex", "2|Connect|drive|ex", "2|Refresh index|sync|ex",
                 "2|View Logs|folder|ex", "2|Cache Settings (admin)|drive|ex", "---"})},
      {"roaming header alone, no drives", "null",
       R"({"username":"ann","has_conflict":true,"conflicts":null})", false, with({"1#Roaming|warning"}, {})},
      {"roaming rows, unreadable drives", "[{",
       R"({"username":"ann","has_conflict":true,"conflicts":[{"hostname":"h","location":"Oslo"},{"hostname":"h2"}]})",
       false,
       with({"1#Roaming|warning", "2|ann also active at Oslo|warning|", "2|ann also active on h2|warning|"},
            {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    // The drives file is always written; the roaming file only when given, so its absence means no
    // roaming header.
    t.writeInstallFile("clouddrive_status.json", c.drives);
    if (!c.roaming.empty()) t.writeInstallFile("roaming_status.json", c.roaming);
    Rows rows;
    // 1 is the base depth: drive rows sit at 1 and their actions at 2.
    addCloudDrivePopoverRows(*t.app, 1, c.unlocked, rows.sink());
    EXPECT_EQ(rows.lines, c.want);
  }
}

TEST(CloudDrivePopoverRows, ActionsActOnTheDriveAsDrawn) {
  LoopbackServer agent(LoopbackServer::reply(200, R"({"ok":true})"));
  TestApp t({}, Endpoints{agent.base()});
  connectFeatures(*t.app);
  t.writeInstallFile("clouddrive_status.json", R"([{"id":"d","name":"A","has_override":true}])");
  Rows rows;
  // Drawn as unlocked, so the admin rows exist, while the app itself is never unlocked.
  addCloudDrivePopoverRows(*t.app, 0, true, rows.sink());
  // Searches every notification sent through the runner for the given text.
  auto notified = [&](const char* text) {
    for (const test::Note& n : test::notes(t.runner))
      if (n.text.find(text) != std::string::npos) return true;
    return false;
  };
  rows.actions.at("Connect")();
  // Actions run asynchronously, so the request is polled for rather than checked at once.
  ASSERT_TRUE(test::eventually([&] { return agent.seen().size() == 1; }));
  EXPECT_EQ(agent.seen()[0].body, R"({"cmd":"__CLOUD_DRIVE_MOUNT__d"})");
  // The outcome is told before anything else is clicked, so the order of what the user sees is fixed.
  ASSERT_TRUE(test::eventually([&] { return notified("Connect done."); }));

  // The panel outlived the unlock (here: it was never unlocked): the admin row checks again, and
  // its warning reaches the user although "Connect done." came within the last 30 seconds.
  t.clock.advance(5s);
  rows.actions.at("Reset endpoint overrides")();
  ASSERT_TRUE(test::eventually([&] { return notified("requires admin mode"); }))
      << testing::PrintToString(test::notes(t.runner));
  // The locked admin action sent nothing further to the agent.
  EXPECT_EQ(agent.seen().size(), 1u);
}

}  // namespace
}  // namespace vt
