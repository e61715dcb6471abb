// The real tray under Xvfb with a reboot the server lets the user defer: the deferral item is
// chosen from the menu with xdotool, and the server's reply to it is what the user gets to see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

Json deferrablePolicy() {
  return Json{{"reboot_required", true},
              {"policy_id", 4},
              {"remaining_defers", 2},
              {"hard_deadline", "Friday 18:00"},
              {"impact", "Apps will close."},
              {"reboot_message", "Updates were installed."},
              {"requirement_id", "req-e2e"},
              {"can_defer", true},
              // No notice of its own: the 30-second gap between notices would hold back the one
              // this test waits for.
              {"notification_due", false},
              {"deferral_options_minutes", {60}}};
}

// A success status whose body breaks off inside a text of 400 KiB: the decoder's complaint quotes
// nearly all of it. The user still gets "Deferral failed", as one short line.
TEST(RebootPolicyE2E, UndecodableDeferralReplyGivesAShortNotice) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  HarnessOptions opt = withoutOpenTickets();
  opt.script["server_state"]["reboot_policy"] = deferrablePolicy();
  opt.script["rules"] =
      Json::array({Json{{"server", "server"},
                        {"method", "POST"},
                        {"path", "/api/reboot-deferral/*"},
                        {"status", 200},
                        {"body", "{\"remaining_defers\":\"" + std::string(400 << 10, 'x')}}});
  Harness h(opt);
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  ASSERT_TRUE(Harness::waitFor([&] {
    return !h.requests("server", "/api/reboot-policy/standin-mac").empty();
  })) << h.diagnostics();
  Desktop desk(h);

  // The one deferral the policy offers; its title counts the deferrals left.
  ASSERT_TRUE(desk.choose({"  Defer 1 hour*"})) << h.diagnostics();
  ASSERT_TRUE(Harness::waitFor([&] {
    return !h.requests("server", "/api/reboot-deferral/standin-mac").empty();
  })) << h.diagnostics();

  std::string notice;
  ASSERT_TRUE(Harness::waitFor(
      [&] {
        for (const auto& call : h.toolCalls("osascript")) {
          const std::string text = call.dump();
          if (text.find("Deferral failed: bad json response: ") != std::string::npos) notice = text;
        }
        return !notice.empty();
      },
      15s))
      << h.diagnostics();
  EXPECT_LT(notice.size(), 1024u) << notice.substr(0, 2048);
  EXPECT_THAT(notice, ::testing::HasSubstr("with title \\\"Vantor Agent\\\""));
  EXPECT_TRUE(h.waitForLog("reboot deferral error: bad json response: "));
  const std::string log = h.trayLog();
  EXPECT_EQ(log.find(std::string(1024, 'x')), std::string::npos) << "the reply's text is cut in the log too";
}

}  // namespace
}  // namespace vt::e2e
