// The real tray under Xvfb: "Settings..." leads through the stand-in osascript's choosers to a
// drive action; the stand-in agent carries it out in the background and the user hears once how
// it ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

// Settings..., then the drive and the action chosen in the stand-in's dialogs.
HarnessOptions choosing(const std::string& drive, const std::string& action) {
  // Each reply answers the osascript call whose text contains its prompt, printing the answer plus
  // a newline as the chooser's result: first the "Cloud Drives" area, then the drive label, then
  // the action.
  HarnessOptions o;
  auto pick = [](const char* prompt, const std::string& answer) {
    return Json{{"match", prompt}, {"stdout", answer + "\n"}};
  };
  o.replies = Json{{"osascript", Json::array({pick("Choose a settings area:", "Cloud Drives"),
                                              pick("Choose a drive to manage:", drive),
                                              pick("Choose an action:", action)})}};
  return o;
}

// Counts osascript notification calls whose dumped arguments contain text; each call adds at most
// one, so a notice that repeats the text still counts once.
int notices(const Harness& h, const std::string& text) {
  int n = 0;
  for (const auto& call : h.toolCalls("osascript")) {
    const std::string args = call["args"].dump();
    n += args.find("display notification") != std::string::npos && args.find(text) != std::string::npos;
  }
  return n;
}

// Parses without exceptions, so a missing or half-written status file is just not an array; then
// the result is an empty Json, as it is for an unknown id.
Json driveRecord(const Harness& h, const std::string& id) {
  Json all = Json::parse(h.installFile("clouddrive_status.json"), nullptr, false);
  if (all.is_array())
    for (const auto& d : all)
      if (d.value("id", "") == id) return d;
  return Json();
}

// Uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test on a failed click.
void clickSettings(const Harness& h) {
  Desktop desk(h);
  ASSERT_TRUE(desk.choose({"Settings..."})) << h.diagnostics();
}

TEST(CloudDriveE2E, ConnectFromSettingsMountsTheDriveWithOneOutcomeNotice) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(choosing("Archive — S3 — Disconnected", "Connect"));
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  // Default true: a drive missing from the status file fails this check too.
  ASSERT_EQ(driveRecord(h, "drv-archive").value("mounted", true), false);

  ASSERT_NO_FATAL_FAILURE(clickSettings(h));
  // Default false: keeps polling until the record exists and says mounted.
  ASSERT_TRUE(Harness::waitFor([&] { return driveRecord(h, "drv-archive").value("mounted", false); }, 20s))
      << h.diagnostics();
  // Exactly one outcome notice; a second one would make this wait time out.
  ASSERT_TRUE(Harness::waitFor([&] { return notices(h, "Connect done.") == 1; }, 20s)) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("tray_cloud_drive_action label=\"Connect\" drive_id=\"drv-archive\"", 10s))
      << h.diagnostics();
  // The start notice uses an ellipsis character, so it never matches "Connect done." and the two
  // counts stay apart.
  EXPECT_EQ(notices(h, "Connect…"), 1) << "the start notice";
  EXPECT_EQ(notices(h, "failed"), 0);
  // A whole refresh later: no second outcome, no transition notice.
  ASSERT_TRUE(h.waitForRefreshes(2)) << h.diagnostics();
  EXPECT_EQ(notices(h, "Connect done."), 1);
  EXPECT_EQ(notices(h, "Cloud Drive connected"), 0) << "within 30 s of the outcome";
}

TEST(CloudDriveE2E, DisconnectFromSettingsReachesTheAgent) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(choosing("Team Share — SMB — Connected", "Disconnect"));
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  ASSERT_NO_FATAL_FAILURE(clickSettings(h));
  ASSERT_TRUE(Harness::waitFor(
      [&] {
        // The tray asks for the unmount by sending the command with the drive id appended in the
        // request body.
        for (const auto& r : h.requests("agent", "/run-command"))
          if (r.body.find("__CLOUD_DRIVE_UNMOUNT__drv-team") != std::string::npos) return true;
        return false;
      },
      20s))
      << h.diagnostics();
  // Default true: keeps waiting while the record is missing or still mounted.
  EXPECT_TRUE(Harness::waitFor([&] { return !driveRecord(h, "drv-team").value("mounted", true); }, 20s));
  EXPECT_TRUE(Harness::waitFor([&] { return notices(h, "Disconnect done.") == 1; }, 20s)) << h.diagnostics();
}

// The agent refuses with an indented JSON reply: the user reads its error, not broken JSON.
TEST(CloudDriveE2E, RefusedDisconnectTellsTheAgentsReasonCleanly) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  HarnessOptions o = choosing("Team Share — SMB — Connected", "Disconnect");
  o.script = Json{
      {"rules", Json::array({Json{{"server", "agent"},
                                  {"method", "POST"},
                                  {"path", "/run-command"},
                                  {"status", 409},
                                  {"body",
                                   "{\n  \"error\": \"unmount failed: still mounted; busy processes: Finder "
                                   "(412), Preview (977)\",\n  \"drive_id\": \"drv-team\"\n}\n"}}})}};
  Harness h(o);
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  ASSERT_NO_FATAL_FAILURE(clickSettings(h));
  // The notice reworded from the reply's error, keeping the process names and pids as the agent
  // gave them.
  const std::string told =
      "Disconnect failed: Drive is in use by Finder (412), Preview (977). Close those apps or files, "
      "then try Disconnect again.";
  ASSERT_TRUE(Harness::waitFor([&] { return notices(h, told) == 1; }, 20s)) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("tray_cloud_drive_action label=\"Disconnect\" drive_id=\"drv-team\"", 10s))
      << h.diagnostics();
  EXPECT_EQ(notices(h, "Disconnect failed"), 1) << "one outcome";
  // A newline from the reply would show as a backslash-n in the dumped arguments.
  EXPECT_EQ(notices(h, "\\n"), 0) << "nothing of the reply's layout shows";
  // Default false: a missing record fails, as does one the refused unmount cleared.
  EXPECT_TRUE(driveRecord(h, "drv-team").value("mounted", false)) << "the agent kept it mounted";
}

}  // namespace
}  // namespace vt::e2e
