// The real tray under Xvfb with the stand-in macOS programs' own answers, as the headless demo
// runs it: "Settings..." is not inert, every list choice takes its first entry, so the first
// drive's first action reaches the agent and the user hears how it ended; every text prompt is
// OKed with the answer it offers, so the cache settings can be gone through to the end.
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

// As the demo answers: the admin password from its reply file; here one more reply picks the
// cache settings among the drive's actions, everything else is the stand-in's own answer.
TEST(StandinDefaultsE2E, CacheSettingsGoThroughWithTheOfferedAnswers) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  HarnessOptions o = withoutOpenTickets();
  o.replies = answeringPassword("vantor-admin").replies;
  o.replies["osascript"].push_back({{"match", "Choose an action:"}, {"stdout", "Cache Settings (admin)\n"}});
  Harness h(o);
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;

  Desktop desk(h);
  ASSERT_TRUE(desk.clickAdminItem()) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("Admin unlocked until", 10s)) << h.diagnostics();
  ASSERT_TRUE(desk.choose({"Settings..."})) << h.diagnostics();

  ASSERT_TRUE(
      Harness::waitFor([&] { return !h.requests("agent", "/cloud-drive/cache-config").empty(); }, 20s))
      << h.diagnostics();
  const Json sent = Json::parse(h.requests("agent", "/cloud-drive/cache-config").front().body);
  // The mode chooser's first entry, then the drive's own values, offered and taken as they are.
  EXPECT_EQ(sent, Json::parse(R"({"drive_id": "drv-team", "connection_mode": "online", "cache_max_gb": 20,
      "purge_age_hours": 72, "buffer_mb": 16, "poll_interval_secs": 60, "bwlimit": "", "cache_dir": ""})"));
  bool askedSize = false;
  for (const auto& call : h.toolCalls("osascript"))
    askedSize |= call["args"].dump().find("Max cache size (GB)") != std::string::npos;
  EXPECT_TRUE(askedSize);
  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "Team Share cache settings updated."); }, 20s))
      << h.diagnostics();
}

}  // namespace
}  // namespace vt::e2e
