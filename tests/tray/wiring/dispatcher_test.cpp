/*
 * Tests click dispatch for the tray's built-in menu. builtinClickRoutes lists ClickRoutes, each
 * holding an item member pointer, an admin-only flag, an action and an exit flag. serveClicks
 * listens on each route's item through the fake tray and starts each action on its own task via
 * the app. For an admin-only route it checks the unlock state first and posts kAdminWarning if
 * locked. The dispatcher returns when the tray quits, when the exit route is clicked while
 * unlocked, or when no served item remains. The fixture runs it on a task and flips served when it
 * returns.
 */
#include "wiring/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/textfmt.h"
#include "services/builtin_menu.h"
#include "services/notifications.h"
#include "support/fakes.h"
#include "support/notes.h"
#include "support/polling.h"

namespace vt {
namespace {

using test::eventually;

using M = BuiltinMenu;

// The exact osascript script of the locked warning, compared with the second argument of recorded
// calls.
constexpr const char* kAdminWarning =
    "display notification \"This action requires admin mode. Click 'Admin Unlock' and enter the maintenance "
    "password.\" with title \"Vantor Agent\"";

// Which built-in items the dispatcher serves, in menu order, and which of them are admin-only.
TEST(ClickRoutes, EveryClickableItemWithItsAdminGate) {
  // Order matters: position i here must match route i of builtinClickRoutes.
  struct Want {
    systray::Item M::*item;
    bool adminOnly;
  } want[] = {
      {&M::menuAdmin, false},           {&M::menuUpdate, false},
      {&M::menuReboot, false},          {&M::menuDefer1h, false},
      {&M::menuDefer7pm, false},        {&M::menuDeferTomorrow, false},
      {&M::menuRestartAgentNow, false}, {&M::endpointTicketMenuItem, false},
      {&M::menuManager, false},         {&M::menuVPNToggle, false},
      {&M::menuVPNCopyIP, false},       {&M::menuVPNRepair, false},
      {&M::menuVPNPause, true},         {&M::menuSync, false},
      {&M::menuRefresh, false},         {&M::menuSettings, false},
      {&M::menuCleaner, false},         {&M::menuDashboard, false},
      {&M::menuNewTicket, false},       {&M::menuChat, false},
      {&M::menuRequestHelp, false},     {&M::menuInstallSoftware, false},
      {&M::menuBackup, false},          {&M::changePasswordMenuItem, false},
      {&M::menuFixRemoteAccess, false}, {&M::menuViewLogs, true},
      {&M::menuOpenLogsFolder, true},   {&M::menuRestartAgent, true},
      {&M::menuConnTest, true},         {&M::menuForceCheckin, true},
      {&M::menuInventory, true},        {&M::menuCheckUpdate, true},
      {&M::menuSpeedtest, true},        {&M::menuReapplyPolicies, true},
      {&M::menuSupportBundle, true},    {&M::menuExit, true},
      {&M::menuAbout, false},
  };
  const auto& routes = builtinClickRoutes();
  ASSERT_EQ(routes.size(), std::size(want));
  int adminOnly = 0;
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_TRUE(routes[i].item == want[i].item) << "route " << i;
    EXPECT_EQ(routes[i].adminOnly, want[i].adminOnly) << "route " << i;
    // Only the Exit Tray route carries the exit flag.
    EXPECT_EQ(routes[i].exit, want[i].item == &M::menuExit) << "route " << i;
    adminOnly += routes[i].adminOnly;
  }
  // Counted from the table: twelve entries are admin-only, Exit Tray among them.
  EXPECT_EQ(adminOnly, 12);
}

// Every notice that answers a click of a built-in entry reaches the user, success or failure:
// clicked a few seconds after a poller's notice, and clicked again a few seconds later, each click
// is told. Here nothing is configured, no drive is set up, the agent refuses, and every program
// fails but the notices and the list chooser, so that each entry that can tell the user something
// does.
TEST(ClickRoutes, EveryNoticeThatAnswersAClickIsShown) {
  // Entries that tell nothing here: they open a page, a file or a folder, ask first, or leave a
  // flag for the agent.
  const std::vector<systray::Item M::*> silent = {
      &M::menuUpdate,   &M::menuReboot,         &M::menuSync,      &M::menuForceCheckin,
      &M::menuViewLogs, &M::menuOpenLogsFolder, &M::menuDashboard, &M::menuAbout};
  for (const ClickRoute& r : builtinClickRoutes()) {
    // The exit route is skipped because it ends the dispatcher rather than telling the user
    // anything.
    if (r.exit) continue;
    test::TestApp t;
    App& app = *t.app;
    buildBuiltinMenu(app, false);
    const std::string name = (app.menu.*(r.item)).title();
    SCOPED_TRACE(name);
    // With no client candidates, Repair VPN reaches a notice instead of an administrator prompt.
    app.vpn.repairCandidates = {};
    // Notices succeed and the list chooser picks "Cloud Drives"; every other program fails with
    // status 1, so each entry takes its failure path.
    t.runner.setScript([](const CommandSpec& job) {
      const std::string script = job.program == "osascript" ? job.args.back() : "";
      if (hasPrefix(script, "display notification")) return test::RecordingRunner::success();
      if (script.find("choose from list") != std::string::npos)
        return test::RecordingRunner::success("Cloud Drives");
      return test::RecordingRunner::failure(1);
    });
    // Waits for all started tasks, so actions that post from a task are counted.
    auto posted = [&] {
      app.tasks.wait();
      return test::notes(t.runner).size();
    };
    showNotification(app, "Vantor Agent", "Agent recovered and is running normally.");
    // before already includes the poller-like notice, so a click is only counted as told if it
    // adds a new one.
    const size_t before = posted();
    t.clock.advance(3s);
    r.action(app);
    const size_t first = posted();
    t.clock.advance(3s);
    r.action(app);
    const size_t second = posted();
    if (std::find(silent.begin(), silent.end(), r.item) != silent.end()) {
      // A silent entry posts nothing on either click.
      EXPECT_EQ(second, before);
    } else {
      EXPECT_GT(first, before) << "the first click is told";
      EXPECT_GT(second, first) << "the second click is told";
    }
  }
}

struct DispatcherFixture : ::testing::Test {
  test::TestApp t;
  App& app = *t.app;
  std::atomic<bool> served{false};

  // Quitting the tray ends a dispatcher still listening; waiting on the tasks lets started actions
  // finish before the app is destroyed.
  void TearDown() override {
    t.tray.quit();
    app.tasks.wait();
  }

  void setUnlocked(bool on) {
    std::lock_guard lock(app.stateMu);
    app.adminUnlocked = on;
    // The unlock deadline is five minutes ahead on the fake monotonic clock; locking clears it.
    // Both fields change under stateMu.
    app.adminUntil = on ? t.clock.mono() + 5min : MonoTime{};
  }
  void serve(std::vector<ClickRoute> routes) {
    // The routes move into the task, and served turns true only after serveClicks returns.
    app.go([this, routes = std::move(routes)] {
      serveClicks(app, routes);
      served = true;
    });
  }
  // Clicks once the dispatcher waits on the item (a click with no listener is dropped).
  systray::ClickResult click(systray::Item item) {
    EXPECT_TRUE(eventually([&] { return t.tray.listenerCount(item.id()) > 0; })) << item.title();
    return t.tray.click(item.id());
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    // Collects the script of every osascript call, warnings and notices alike.
    for (const auto& c : t.runner.callsTo("osascript")) out.push_back(c.job.args.at(1));
    return out;
  }
};

// Only a locked admin-only item is refused: it gets one warning and no run. Every other
// combination runs the action once and posts nothing.
TEST_F(DispatcherFixture, AdminGate) {
  struct Case {
    const char* name;
    bool adminOnly;
    bool unlocked;
    bool started;
  } cases[] = {
      {"plain item, locked", false, false, true},
      {"plain item, unlocked", false, true, true},
      {"admin-only item, locked: warning only", true, false, false},
      {"admin-only item, unlocked", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestApp fresh;
    App& a = *fresh.app;
    std::atomic<int> runs{0};
    a.menu.menuSync = fresh.tray.addMenuItem("Sync Now", "");
    {
      std::lock_guard lock(a.stateMu);
      a.adminUnlocked = c.unlocked;
      // The deadline is set in every case, so only adminUnlocked differs between them.
      a.adminUntil = fresh.clock.mono() + 5min;
    }
    std::vector<ClickRoute> routes = {{&M::menuSync, c.adminOnly, [&](App&) { ++runs; }}};
    a.go([&a, routes] { serveClicks(a, routes); });
    ASSERT_TRUE(eventually([&] { return fresh.tray.listenerCount(a.menu.menuSync.id()) > 0; }));
    ASSERT_EQ(fresh.tray.click(a.menu.menuSync.id()), systray::ClickResult::Delivered);
    // Back to waiting: the dispatcher never waits for the action.
    ASSERT_TRUE(eventually([&] { return fresh.tray.listenerCount(a.menu.menuSync.id()) > 0; }));
    // Quitting ends the dispatcher, and waiting on the tasks lets a started action finish before
    // runs is read.
    fresh.tray.quit();
    a.tasks.wait();
    EXPECT_EQ(runs.load(), c.started ? 1 : 0);
    std::vector<std::string> warned;
    for (const auto& call : fresh.runner.callsTo("osascript")) warned.push_back(call.job.args.at(1));
    EXPECT_EQ(warned, c.started ? std::vector<std::string>{} : std::vector<std::string>{kAdminWarning});
  }
}

// A click whose task the system refuses is lost, but the dispatcher goes on: the next click,
// once threads can be had again, is served.
TEST_F(DispatcherFixture, ARefusedTaskDoesNotEndTheDispatcher) {
  app.menu.menuSync = t.tray.addMenuItem("Sync Now", "");
  std::atomic<int> runs{0};
  serve({{&M::menuSync, false, [&](App&) { ++runs; }}});
  ASSERT_EQ(click(app.menu.menuSync), systray::ClickResult::Delivered);
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));

  // While refusing, the fake thread source turns down new tasks and counts each refusal; the click
  // delivered then is lost.
  t.threads.refuse(true);
  ASSERT_EQ(click(app.menu.menuSync), systray::ClickResult::Delivered);
  ASSERT_TRUE(eventually([&] { return t.threads.refused() == 1; }));
  t.threads.refuse(false);

  ASSERT_EQ(click(app.menu.menuSync), systray::ClickResult::Delivered);
  ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
  // served still false means serveClicks has not returned.
  EXPECT_FALSE(served.load()) << "the dispatcher is still serving";
}

TEST_F(DispatcherFixture, ActionsRunOnTasksOfTheirOwn) {
  // Create Support Bundle is admin-only, so the app is unlocked first.
  app.menu.menuSupportBundle = t.tray.addMenuItem("Create Support Bundle", "");
  setUnlocked(true);
  // Shared with the actions, which may still be waking up when the test body ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool release = false;
    void open() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  };
  // Shared ownership keeps the gate alive for actions still waiting after the test body returns.
  auto gate = std::make_shared<Gate>();
  // Its destructor opens the gate on every way out, so blocked actions finish and the tear-down's
  // wait on tasks returns.
  struct Opener {
    std::shared_ptr<Gate> g;
    ~Opener() { g->open(); }
  } opener{gate};
  serve({{&M::menuSupportBundle, true, [gate](App&) {
            std::unique_lock lock(gate->mu);
            ++gate->running;
            gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->release; });
          }}});
  ASSERT_EQ(click(app.menu.menuSupportBundle), systray::ClickResult::Delivered);
  ASSERT_EQ(click(app.menu.menuSupportBundle), systray::ClickResult::Delivered);
  // Two quick clicks: two actions at once, the first still blocked.
  std::unique_lock lock(gate->mu);
  // lock is declared after opener, so it is released first and opener can take mu. Two running
  // actions prove the second click started while the first was blocked.
  EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->running == 2; }));
}

// Locked, the click yields only the warning and no open. Once unlocked, it reveals the tray log
// with open -R, and no further notice is posted.
TEST_F(DispatcherFixture, BuiltinOpenLogsFolderIsGated) {
  app.menu.menuOpenLogsFolder = t.tray.addMenuItem("Open Logs Folder", "");
  serve(builtinClickRoutes());
  ASSERT_EQ(click(app.menu.menuOpenLogsFolder), systray::ClickResult::Delivered);
  EXPECT_TRUE(eventually([&] { return notices() == std::vector<std::string>{kAdminWarning}; }));
  EXPECT_TRUE(t.runner.callsTo("open").empty());

  setUnlocked(true);
  ASSERT_EQ(click(app.menu.menuOpenLogsFolder), systray::ClickResult::Delivered);
  ASSERT_TRUE(eventually([&] { return t.runner.callsTo("open").size() == 1; }));
  EXPECT_EQ(t.runner.callsTo("open")[0].job.args, (std::vector<std::string>{"-R", app.paths.trayLogPath}));
  EXPECT_EQ(notices().size(), 1u);
}

// While locked, Exit Tray only warns: the item is listened to again, no quit is requested and the
// dispatcher keeps serving.
TEST_F(DispatcherFixture, ExitTrayLockedWarnsAndKeepsRunning) {
  app.menu.menuExit = t.tray.addMenuItem("Exit Tray", "");
  serve(builtinClickRoutes());
  ASSERT_EQ(click(app.menu.menuExit), systray::ClickResult::Delivered);
  ASSERT_TRUE(eventually([&] { return t.tray.listenerCount(app.menu.menuExit.id()) > 0; }));
  EXPECT_FALSE(t.tray.quitRequested());
  EXPECT_FALSE(served);
  EXPECT_TRUE(eventually([&] { return notices() == std::vector<std::string>{kAdminWarning}; }));
}

// Unlocked, the exit route (with no action) ends the dispatcher and requests a tray quit without
// posting anything.
TEST_F(DispatcherFixture, ExitTrayUnlockedQuitsAndEnds) {
  app.menu.menuExit = t.tray.addMenuItem("Exit Tray", "");
  app.menu.menuSync = t.tray.addMenuItem("Sync Now", "");
  setUnlocked(true);
  std::atomic<int> syncs{0};
  serve({{&M::menuSync, false, [&](App&) { ++syncs; }}, {&M::menuExit, true, {}, true}});
  ASSERT_EQ(click(app.menu.menuExit), systray::ClickResult::Delivered);
  EXPECT_TRUE(eventually([&] { return served.load(); }));
  EXPECT_TRUE(t.tray.quitRequested());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(syncs.load(), 0);
}

TEST_F(DispatcherFixture, EndsWhenTheTrayQuits) {
  app.menu.menuSync = t.tray.addMenuItem("Sync Now", "");
  serve(builtinClickRoutes());
  ASSERT_TRUE(eventually([&] { return t.tray.listenerCount(app.menu.menuSync.id()) > 0; }));
  t.tray.quit();
  EXPECT_TRUE(eventually([&] { return served.load(); }));
}

// A route with an empty action gets no listener, so its click is dropped.
TEST_F(DispatcherFixture, ItemsWithoutAnActionAreNotListenedTo) {
  app.menu.menuSync = t.tray.addMenuItem("Sync Now", "");
  app.menu.menuVPNToggle = t.tray.addMenuItemCheckbox("VPN On", "", false);
  std::atomic<int> syncs{0};
  serve({{&M::menuSync, false, [&](App&) { ++syncs; }}, {&M::menuVPNToggle, false, {}}});
  ASSERT_TRUE(eventually([&] { return t.tray.listenerCount(app.menu.menuSync.id()) > 0; }));
  EXPECT_EQ(t.tray.click(app.menu.menuVPNToggle.id()), systray::ClickResult::Dropped);
  EXPECT_EQ(t.tray.listenerCount(app.menu.menuVPNToggle.id()), 0u);
  EXPECT_EQ(syncs.load(), 0);
}

// Removing one served item leaves the dispatcher running and the others still served.
TEST_F(DispatcherFixture, RemovedItemLeavesTheOthersServed) {
  app.menu.menuSync = t.tray.addMenuItem("Sync Now", "");
  app.menu.menuRefresh = t.tray.addMenuItem("Force Refresh", "");
  std::atomic<int> refreshes{0};
  serve({{&M::menuSync, false, [](App&) {}}, {&M::menuRefresh, false, [&](App&) { ++refreshes; }}});
  ASSERT_TRUE(eventually([&] { return t.tray.listenerCount(app.menu.menuSync.id()) > 0; }));
  app.menu.menuSync.remove();
  ASSERT_EQ(click(app.menu.menuRefresh), systray::ClickResult::Delivered);
  EXPECT_TRUE(eventually([&] { return refreshes.load() == 1; }));
  EXPECT_FALSE(served);
}

TEST_F(DispatcherFixture, NothingToServeReturns) {
  // No built-in item exists: the dispatcher ends instead of waiting for ever (the fixture's
  // tear-down quits the tray, so a dispatcher that waits fails here rather than hanging).
  app.go([this] {
    // handleClicks serves the built-in routes; here no built-in item was created.
    handleClicks(app);
    served = true;
  });
  EXPECT_TRUE(eventually([&] { return served.load(); }));

  // Its only item removed while it waits: it ends too.
  served = false;
  app.menu.menuSync = t.tray.addMenuItem("Sync Now", "");
  serve({{&M::menuSync, false, [](App&) {}}});
  ASSERT_TRUE(eventually([&] { return t.tray.listenerCount(app.menu.menuSync.id()) > 0; }));
  EXPECT_FALSE(served.load());
  // Removing the only served item leaves nothing to listen on, so the dispatcher returns.
  app.menu.menuSync.remove();
  EXPECT_TRUE(eventually([&] { return served.load(); }));
}

}  // namespace
}  // namespace vt
