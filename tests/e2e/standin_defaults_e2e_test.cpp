// The real tray under Xvfb with the stand-in macOS programs' own answers, as the headless demo
// runs it: "Settings..." is not inert, every list choice takes its first entry, so the first
// drive's first action reaches the agent and the user hears how it ended.
#include <gtest/gtest.h>

#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

std::vector<std::string> listChoices(const Harness& h) {
  std::vector<std::string> prompts;
  for (const auto& call : h.toolCalls("osascript")) {
    const std::string script = call["args"].size() > 1 ? call["args"][1].get<std::string>() : "";
    if (script.rfind("choose from list", 0) != 0) continue;
    const size_t at = script.find("with prompt \"");
    prompts.push_back(at == std::string::npos ? script
                                              : script.substr(at + 13, script.find('"', at + 13) - at - 13));
  }
  return prompts;
}

TEST(StandinDefaultsE2E, SettingsTakesTheFirstEntriesAndDisconnectsTheFirstDrive) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(withoutOpenTickets());
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  Desktop desk(h);
  ASSERT_TRUE(desk.choose({"Settings..."})) << h.diagnostics();

  ASSERT_TRUE(Harness::waitFor(
      [&] {
        for (const auto& r : h.requests("agent", "/run-command"))
          if (r.body.find("__CLOUD_DRIVE_UNMOUNT__drv-team") != std::string::npos) return true;
        return false;
      },
      20s))
      << h.diagnostics();
  const auto prompts = listChoices(h);
  ASSERT_EQ(prompts.size(), 3u) << h.diagnostics();
  EXPECT_EQ(prompts[0], "Choose a settings area:");
  EXPECT_EQ(prompts[1], "Choose a drive to manage:");
  EXPECT_NE(prompts[2].find("Team Share"), std::string::npos) << "the first drive's actions: " << prompts[2];
  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "Disconnect done."); }, 20s)) << h.diagnostics();
}

}  // namespace
}  // namespace vt::e2e
