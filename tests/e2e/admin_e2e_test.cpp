// The real tray under Xvfb: the admin item asks for the maintenance password through the stand-in
// osascript, the stand-in agent's password unlocks Diagnostics, and one of its entries reaches the
// agent; a second click relocks. A wrong password unlocks nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

using ::testing::HasSubstr;

TEST(AdminE2E, UnlockRunsADiagnosticsEntryThenRelocks) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(answeringPassword("vantor-admin"));
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  Desktop desk(h);
  ASSERT_TRUE(desk.clickAdminItem()) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("Admin unlocked until", 10s)) << h.diagnostics();
  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "Admin mode unlocked for 5m0s."); }, 5s))
      << h.diagnostics();
  // The dialog asked with a hidden answer, and the password never reached the log.
  bool asked = false;
  for (const auto& call : h.toolCalls("osascript"))
    if (call["args"].dump().find("Enter maintenance password:") != std::string::npos) asked = true;
  EXPECT_TRUE(asked);
  EXPECT_THAT(h.trayLog(), ::testing::Not(HasSubstr("vantor-admin")));

  // Diagnostics shows now, with its maintenance entries.
  ASSERT_TRUE(desk.choose({"Diagnostics", "Re-apply Policies"})) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor(
      [&] {
        for (const auto& r : h.requests("agent", "/run-command"))
          if (r.body.find("__APPLY_POLICIES__") != std::string::npos) return true;
        return false;
      },
      10s))
      << h.diagnostics();

  // A second click on the admin item locks again at once, without a dialog.
  const size_t dialogs = h.toolCalls("osascript").size();
  ASSERT_TRUE(desk.clickAdminItem()) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("Admin manually relocked", 10s)) << h.diagnostics();
  for (size_t i = dialogs; i < h.toolCalls("osascript").size(); ++i)
    EXPECT_THAT(h.toolCalls("osascript")[i]["args"].dump(), ::testing::Not(HasSubstr("display dialog")));
}

TEST(AdminE2E, WrongPasswordUnlocksNothing) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(answeringPassword("not-the-password"));
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  Desktop desk(h);
  ASSERT_TRUE(desk.clickAdminItem()) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("Admin unlock failed — password mismatch", 10s)) << h.diagnostics();
  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "Incorrect password."); }, 5s)) << h.diagnostics();
  EXPECT_THAT(h.trayLog(), ::testing::Not(HasSubstr("Admin unlocked until")));
  EXPECT_THAT(h.trayLog(), ::testing::Not(HasSubstr("not-the-password")));
}

}  // namespace
}  // namespace vt::e2e
