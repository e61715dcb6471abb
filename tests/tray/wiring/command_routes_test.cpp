// The routes the ready sequence gives approved agent commands: long drive actions go to the drive
// worker, and a drive command that ends well redraws the drive rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include "base/json.h"
#include "services/agent_commands.h"
#include "support/fakes.h"
#include "support/loopback_server.h"
#include "support/notes.h"
#include "support/polling.h"
#include "wiring/ready.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::agentAt;
using test::LoopbackServer;
using test::Note;
using test::TestApp;

TEST(CommandRoutes, LongDriveActionIsHandedOver) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag releasedOnce;
  auto letTheAgentAnswer = [&] { std::call_once(releasedOnce, [&] { release.set_value(); }); };
  LoopbackServer agent([&](const LoopbackServer::Request&) {
    released.wait();
    return LoopbackServer::Reply{200, R"({"ok":true})"};
  });
  TestApp t({}, agentAt(agent.base()));
  connectFeatures(*t.app);
  t.writeInstallFile("clouddrive_status.json", R"([{"id":"d1","mounted":false}])");
  // Returns after the start notice while the agent is still working on the command. Run aside,
  // so that a call that waits for the agent fails the test instead of holding it for ever.
  auto call = std::async(std::launch::async,
                         [&] { runApprovedCommand(*t.app, "Connect", "__CLOUD_DRIVE_MOUNT__d1"); });
  // Declared after the call: on any way out the agent answers first, then the call is waited for.
  struct AnswerOnExit {
    std::function<void()> answer;
    ~AnswerOnExit() { answer(); }
  } answerOnExit{letTheAgentAnswer};
  ASSERT_TRUE(test::eventually([&] { return call.wait_for(0s) == std::future_status::ready; }))
      << "the call waited for the agent's answer instead of handing the command over";
  EXPECT_EQ(test::notes(t.runner), (std::vector<Note>{{"Vantor Agent", "Connect…"}}));
  ASSERT_TRUE(test::eventually([&] { return agent.started() == 1; }));
  letTheAgentAnswer();
  ASSERT_TRUE(test::eventually([&] {
    t.clock.advance(400ms);
    return test::notes(t.runner).size() == 2;
  }));
  EXPECT_EQ(test::notes(t.runner)[1], (Note{"Vantor Agent", "Connect done."}));
  auto seen = agent.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0].body), json::Json({{"cmd", "__CLOUD_DRIVE_MOUNT__d1"}}));
}

TEST(CommandRoutes, SuccessfulDriveCommandRedrawsTheDriveRows) {
  LoopbackServer agent(LoopbackServer::reply(200, R"({"ok":true})"));
  TestApp t({}, agentAt(agent.base()));
  connectFeatures(*t.app);
  std::atomic<int> redraws{0};
  t.app->cloudDrive.redrawMenus = [&] { ++redraws; };
  runApprovedCommand(*t.app, "Refresh index", "__CLOUD_DRIVE_INDEX__d1");
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  t.clock.advance(350ms);
  EXPECT_TRUE(test::eventually([&] { return redraws.load() == 1; }));
  EXPECT_TRUE(test::notes(t.runner).empty());
}

}  // namespace
}  // namespace vt
