// Whether the ready sequence puts the server's menu in place of the built-in one.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "features/menu/menu_v2.h"
#include "features/menu/menu_v2_live.h"
#include "wiring/ready.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

// Builds a schema-2 reply with the given active flag. withNodes adds the single item "Server
// Sync"; without it the tree is empty.
std::string reply(bool active, bool withNodes) {
  json::Json tree = json::Json::array();
  if (withNodes)
    tree.push_back(
        {{"key", "sync"}, {"kind", "item"}, {"label", "Server Sync"}, {"action", "agent.sync_now"}});
  return json::Json{{"schema", 2}, {"active", active}, {"menu_hash", "h"}, {"menu_tree", tree}}.dump();
}

TEST(MenuV2Activation, AtStart) {
  struct Case {
    const char* name;
    bool active, withNodes, localSwitch;
    bool useV2;
  };
  // The server menu is used when the server says active, or when VT_TRAY_MENU_V2=1 switches it on
  // locally. It is never used for an empty tree, even with both set.
  const Case cases[] = {
      {"active", true, true, false, true},
      {"inactive, switched on here", false, true, true, true},
      {"inactive", false, true, false, false},
      {"active but empty", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackServer server([&](const test::LoopbackServer::Request&) {
      return test::LoopbackServer::Reply{200, reply(c.active, c.withNodes)};
    });
    std::map<std::string, std::string> env;
    if (c.localSwitch) env["VT_TRAY_MENU_V2"] = "1";
    test::TestApp t(env);
    t.writeInstallFile("config.json",
                       R"({"server_url":")" + server.base() + R"(","api_key":"k","hostname":"h"})");
    test::LogCapture log;
    onReady(*t.app);

    const auto snap = t.tray.snapshot();
    EXPECT_EQ(t.app->menuV2Active.load(), c.useV2);
    EXPECT_EQ(snap.find("Server Sync") != nullptr, c.useV2);
    // When the server menu takes over, the built-in sync item is hidden and none of the three
    // legacy separators is created.
    EXPECT_EQ(t.app->menu.menuSync.hidden(), c.useV2);
    EXPECT_EQ(t.app->menu.legacySeparators.size(), c.useV2 ? 0u : 3u);
    // The log line reports the server's own flag, so it reads "server=false" when the local switch
    // turned the menu on.
    EXPECT_EQ(log.sink->contains(std::string("menu-v2 active (server=") + (c.active ? "true" : "false") +
                                 "): 1 top-level items"),
              c.useV2);
  }
}

// The menu loop may switch the server's menu on later; the system may end the tray while the
// server takes its time to answer. From "Tray exiting" on, that answer switches nothing, draws
// nothing and writes nothing.
TEST(MenuV2Activation, LiveFlipAnsweredAfterTheExitChangesNothing) {
  // The server handler flags that a request arrived and then blocks until the test sets answer.
  // This lets the exit begin while the fetch is still pending.
  std::mutex mu;
  std::condition_variable cv;
  bool fetching = false, answer = false;
  test::LoopbackServer server([&](const test::LoopbackServer::Request&) {
    std::unique_lock lock(mu);
    fetching = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answer; });
    return test::LoopbackServer::Reply{200, reply(true, true)};
  });
  test::TestApp t;
  App& app = *t.app;
  t.writeInstallFile("config.json",
                     R"({"server_url":")" + server.base() + R"(","api_key":"k","hostname":"h"})");
  int popovers = 0;
  app.menuV2.hooks.installPopover = [&popovers](App&) { ++popovers; };

  test::LogCapture log;
  // menuV2Tick runs on its own thread because it stays blocked inside the held request.
  std::thread tick([&app] { menuV2Tick(app); });
  bool held;
  {
    std::unique_lock lock(mu);
    // The 30s limit makes a tick that never asks the server fail the test instead of hanging it.
    held = cv.wait_for(lock, 30s, [&] { return fetching; });
  }
  EXPECT_TRUE(held) << "the tick never asked the server";
  // Lines after "Tray exiting" would go to standard error.
  test::StderrCapture afterExit;
  // Exit begins before the answer is released, so the reply always arrives after "Tray exiting".
  app.beginExit("Tray exiting");
  {
    std::lock_guard lock(mu);
    answer = true;
  }
  cv.notify_all();
  // Joining makes sure the tick has fully handled the late reply before anything is checked.
  tick.join();

  EXPECT_FALSE(app.menuV2Active.load());
  EXPECT_EQ(popovers, 0);
  EXPECT_EQ(t.tray.snapshot().find("Server Sync"), nullptr);
  // Nothing printed after the exit shows that the late reply wrote no log lines.
  EXPECT_EQ(afterExit.text(), "");
  EXPECT_FALSE(log.sink->contains("menu-v2")) << log.sink->all();
}

}  // namespace
}  // namespace vt
