#include "wiring/ready.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "features/about/about.h"
#include "features/clouddrive/transitions.h"
#include "features/menu/menu_v2.h"
#include "features/menu/menu_v2_live.h"
#include "services/app.h"
#include "services/status_icons.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/polling.h"
#include "support/scoped_thread.h"
#include "wiring/startup.h"

namespace vt {
namespace {

using test::eventually;

// The loops of a test tray's ready sequence that park on the clock between their runs: refresh,
// admin watcher, password expiry, the messenger's poller (which the ready sequence starts since
// no process start-up did), server-driven menu, click reporter and VPN networks. The watchdog and
// the peer server end at once (both are off), the popup watcher has nothing to watch here, and
// the click dispatcher waits for clicks. A move of the clock made before all of them have parked
// finds one still on its way, and its run comes one interval late.
constexpr int parkedReadyLoops = 7;

// Keeps what reaches the backend so a test can see the status item's very first face.
struct Recorded {
  std::mutex mu;
  std::vector<systray::Change> changes;
};
class RecordingBackend final : public systray::Backend {
 public:
  explicit RecordingBackend(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  void apply(const systray::Change& c) override {
    std::lock_guard lock(r_->mu);
    r_->changes.push_back(c);
  }
  void run(std::function<void()>, std::function<void()>) override {}
  void quit() override {}

 private:
  std::shared_ptr<Recorded> r_;
};

TEST(ReadySequence, FirstFaceThenMenuThenStatus) {
  test::TempDir home, install;
  FakeClock clock;
  test::RecordingRunner runner;
  CurlHttpClient http;
  auto recorded = std::make_shared<Recorded>();
  systray::Tray tray(std::make_unique<RecordingBackend>(recorded));
  AppDeps deps;
  deps.clock = &clock;
  deps.runner = &runner;
  deps.http = &http;
  deps.tray = &tray;
  deps.env = Env::fromMap({{"HOME", home.path()}});
  deps.paths = test::testPaths(home.path(), install.path());
  deps.endpoints = test::refusingAgent();
  install.write("status.json", R"({"agent_version":"4.2","connected":true})");
  {
    App app(std::move(deps));
    onReady(app);
    std::vector<systray::Change> changes;
    {
      std::lock_guard lock(recorded->mu);
      changes = recorded->changes;
    }
    ASSERT_GE(changes.size(), 3u);
    EXPECT_EQ(changes[0].kind, systray::Change::Kind::TrayIcon);
    EXPECT_EQ(changes[0].png, statusIconPNG(StatusIcon::Grey));
    EXPECT_EQ(changes[1].kind, systray::Change::Kind::TrayTooltip);
    EXPECT_EQ(changes[1].text, "Vantor Agent");
    EXPECT_EQ(changes[2].kind, systray::Change::Kind::Add);
    EXPECT_EQ(changes[2].text, "Admin Locked — click to unlock");

    auto snap = tray.snapshot();
    EXPECT_EQ(snap.icon, statusIconPNG(StatusIcon::Green));
    EXPECT_EQ(snap.tooltip, "Vantor Agent v4.2 — running");
    EXPECT_EQ(app.menu.menuStatus.title(), "Agent v4.2 — running");
    EXPECT_EQ(app.menu.legacySeparators.size(), 3u);
    EXPECT_FALSE(app.menuV2Active.load());
  }
}

TEST(ReadySequence, VisibilityWaitsForTheFirstTick) {
  test::TestApp t({}, test::refusingAgent());
  App& app = *t.app;
  t.writeInstallFile("status.json", R"({"agent_version":"4.2","connected":true})");
  onReady(app);
  EXPECT_TRUE(app.menu.menuExit.hidden());
  EXPECT_EQ(app.menu.menuAdmin.title(), "Admin Locked — click to unlock");

  // Every loop has parked on the clock; the refresh does not run before 5 s.
  ASSERT_TRUE(t.clock.waitForSleepers(parkedReadyLoops)) << t.clock.sleepers();
  t.writeInstallFile("status.json", R"({"version":"4.2","status":"syncing"})");
  t.clock.advance(4999ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(app.menu.menuStatus.title(), "Agent v4.2 — running");
  EXPECT_TRUE(app.menu.menuExit.hidden());

  t.clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return !app.menu.menuExit.hidden(); }));
  EXPECT_EQ(app.menu.menuStatus.title(), "Agent v4.2 — syncing");
  EXPECT_TRUE(eventually([&] { return app.menu.menuAdmin.title() == "Locked"; }));
}

// The operating system may end the tray while the ready sequence still runs on its own task,
// waiting for the server: for the menu itself (which then falls back on its disk cache and would
// say so), or for the customer networks of the server's menu. From "Tray exiting" on no task
// starts, nothing is drawn and nothing reaches the log.
TEST(ReadySequence, ExitDuringTheSequenceStartsNoTaskAndEndsTheLog) {
  struct Case {
    const char* name;
    const char* held;  // the request held until the exit has begun
  } cases[] = {
      {"the menu fetch", "/api/agent/menu/v2"},
      {"the networks of the server's menu", "/api/agent/vpn/networks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool fetching = false, answer = false;
    test::LoopbackServer server([&](const test::LoopbackServer::Request& r) {
      if (r.path == c.held) {
        std::unique_lock lock(mu);
        fetching = true;
        cv.notify_all();
        cv.wait(lock, [&] { return answer; });
        return test::LoopbackServer::Reply{503, "{}"};
      }
      if (r.path == "/api/agent/menu/v2")
        return test::LoopbackServer::Reply{
            200, R"({"schema":2,"active":true,"menu_hash":"m2","menu_tree":[)"
                 R"({"key":"n","kind":"dynamic_section","label":"Networks","action":"vpn.networks"}]})"};
      return test::LoopbackServer::Reply{404, "{}"};
    });
    test::TestApp t;
    App& app = *t.app;
    t.writeInstallFile("config.json",
                       R"({"server_url":")" + server.base() + R"(","api_key":"k","hostname":"h"})");
    menuV2Resp cached;
    cached.schema = 2;
    cached.active = true;
    cached.menuHash = "m1";
    cached.menuTree.push_back(
        menuV2Node{.key = "k", .kind = "item", .label = "Sync", .action = "agent.sync_now"});
    ASSERT_EQ(writeMenuV2DiskCache(app, menuV2DiskCachePath(app), app.clock.now(), "", cached), "");

    test::LogCapture log;
    std::thread ready([&app] { onReady(app); });
    bool held;
    {
      std::unique_lock lock(mu);
      held = cv.wait_for(lock, 30s, [&] { return fetching; });
    }
    EXPECT_TRUE(held) << "the ready sequence never asked for " << c.held;
    // From "Tray exiting" on, lines would no longer reach the log's sink but standard error.
    test::StderrCapture afterExit;
    onExit(app);
    // Every start holds the lock that the exit takes: none is under way any more.
    const int startedBeforeExit = t.threads.started();
    {
      std::lock_guard lock(mu);
      answer = true;
    }
    cv.notify_all();
    ready.join();

    EXPECT_EQ(t.threads.started(), startedBeforeExit) << "a task started after the exit had begun";
    EXPECT_EQ(t.tray.snapshot().find("Networks"), nullptr) << "the server's menu was drawn";
    t.app.reset();  // whatever did start has ended
    const std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::EndsWith(" Tray exiting\n")) << log.sink->all();
    EXPECT_EQ(afterExit.text(), "") << "written after the exit";
  }
}

// The system may have no thread to spare while the tray starts. Every loop the ready sequence
// starts must still run for the life of the tray: a refused start is tried again, every
// taskRetry, until the system allows it; the log tells of the refusals once.
TEST(ReadySequence, LoopsTheSystemRefusedStartOnceItAllows) {
  test::LogCapture log;
  test::TestApp t;
  App& app = *t.app;
  t.writeInstallFile("status.json", R"({"version":"4.2","status":"idle"})");
  t.threads.refuse(true);
  std::atomic<bool> returned{false};
  // On a way out before the join, the sequence stops waiting to try its loops again.
  test::ScopedThread ready(
      [&] {
        onReady(app);
        returned = true;
      },
      [&] { app.stop.requestStop(); });

  // The menu is drawn; the sequence waits to try its loops again, and no click is served.
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  const int refused = t.threads.refused();
  EXPECT_EQ(refused, 11) << "refresh, watchdog, admin watcher, dispatcher, password expiry, "
                            "messenger poller, popup watcher, peer server, menu loop, click "
                            "reporter, VPN networks";
  const uint64_t dashboard = app.menu.menuDashboard.id();
  EXPECT_EQ(t.tray.listenerCount(dashboard), 0u);
  t.clock.advance(app.intervals.taskRetry);
  // The round has begun once a try is refused, and has ended once the sequence waits again.
  ASSERT_TRUE(eventually([&] { return t.threads.refused() > refused; }));
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  EXPECT_EQ(t.threads.refused(), refused + 1) << "one try a round";
  EXPECT_FALSE(returned.load());

  t.threads.refuse(false);
  t.clock.advance(app.intervals.taskRetry);
  ready.join();
  EXPECT_EQ(t.threads.started(), 11);

  // The dispatcher serves the built-in entries, and the refresh loop ticks.
  ASSERT_TRUE(eventually([&] { return t.tray.listenerCount(dashboard) > 0; }));
  EXPECT_EQ(t.tray.click(dashboard), systray::ClickResult::Delivered);
  EXPECT_TRUE(eventually([&] { return t.runner.callsTo("open").size() == 1; }));
  ASSERT_TRUE(t.clock.waitForSleepers(parkedReadyLoops)) << t.clock.sleepers();
  t.writeInstallFile("status.json", R"({"version":"4.2","status":"syncing"})");
  t.clock.advance(app.intervals.refresh);
  EXPECT_TRUE(eventually([&] { return app.menu.menuStatus.title() == "Agent v4.2 — syncing"; }));

  EXPECT_EQ(log.sink->count("background task not started: Resource temporarily unavailable"), 1);
  EXPECT_EQ(log.sink->count("background tasks start again (11 not started)"), 1);
}

// Once the exit has begun, a loop still waiting for the system is given up, and the ready
// sequence ends.
TEST(ReadySequence, ALoopStillRefusedIsGivenUpAtTheExit) {
  test::TestApp t;
  App& app = *t.app;
  t.threads.refuse(true);
  test::ScopedThread ready([&] { onReady(app); }, [&] { app.stop.requestStop(); });
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  onExit(app);
  t.threads.refuse(false);
  t.clock.advance(app.intervals.taskRetry);
  ready.join();
  EXPECT_EQ(t.threads.started(), 0);
  EXPECT_EQ(app.retryKeptStarts(), 0u);
}

// The About page hears of the joined customer networks from the VPN side only through the wiring.
TEST(ConnectFeatures, AboutPageNamesTheJoinedNetworks) {
  test::LoopbackServer server([](const test::LoopbackServer::Request& req) {
    if (req.path != "/api/agent/vpn/networks") return test::LoopbackServer::Reply{404, "{}"};
    return test::LoopbackServer::Reply{
        200,
        R"([{"id":1,"name":"Head Office","state":"connected"},{"id":2,"name":"Lab","state":"connectable"}])"};
  });
  test::TestApp t;
  App& app = *t.app;
  t.writeInstallFile("config.json",
                     R"({"server_url":")" + server.base() + R"(","api_key":"k","hostname":"h"})");
  app.vpn.vpnSelectionExec = [](const std::vector<std::string>&) { return std::string(); };
  connectFeatures(app);
  const std::string page = buildAboutText(app);
  EXPECT_NE(page.find("\nNetworks: Head Office\n"), std::string::npos) << page;
}

TEST(RefreshLoop, TicksEveryIntervalAndStopsWithTheContext) {
  test::TestApp t({}, test::refusingAgent());
  App& app = *t.app;
  t.writeInstallFile("status.json", R"({"version":"1","status":"idle"})");
  app.go([&app] { refreshLoop(app); });
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(t.clock.waitForSleepers(1));
    const std::string state = tick % 2 ? "syncing" : "starting";
    t.writeInstallFile("status.json", R"({"version":"1","status":")" + state + R"("})");
    t.clock.advance(5s);
    // No built-in menu here: the tick shows through the tray's tooltip.
    EXPECT_TRUE(eventually([&] { return t.tray.snapshot().tooltip == "Vantor Agent v1 — " + state; }))
        << tick;
  }
  app.stop.requestStop();
  app.tasks.wait();
}

TEST(RefreshLoop, AnOverrunTickRunsOnceRightAfterwards) {
  test::TestApp t({}, test::refusingAgent());
  App& app = *t.app;
  t.writeInstallFile("status.json", R"({"version":"1","status":"idle"})");
  app.go([&app] { refreshLoop(app); });
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  // Jump far past several ticks at once: the missed ticks collapse into at most one more run,
  // and the loop then keeps to its 5-second grid.
  t.clock.advance(23s);
  ASSERT_TRUE(eventually([&] { return t.tray.snapshot().tooltip == "Vantor Agent v1 — running"; }));
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  t.writeInstallFile("status.json", R"({"version":"1","status":"syncing"})");
  t.clock.advance(1999ms);  // 24.999 s: the next grid point is 25 s
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(t.tray.snapshot().tooltip, "Vantor Agent v1 — running");
  t.clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return t.tray.snapshot().tooltip == "Vantor Agent v1 — syncing"; }));
}

TEST(RefreshLoop, KeepsItsCadenceWhenTheWallClockIsStepped) {
  test::TestApp t({}, test::refusingAgent());
  App& app = *t.app;
  t.writeInstallFile("status.json", R"({"version":"1","status":"idle"})");
  app.go([&app] { refreshLoop(app); });
  // Stepped back an hour, then forward a day: each tick still comes 5 s of elapsed time later.
  const Duration steps[] = {-1h, 24h};
  const char* states[] = {"syncing", "starting"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(t.clock.waitForSleepers(1));
    t.clock.stepWall(steps[i]);
    t.writeInstallFile("status.json", R"({"version":"1","status":")" + std::string(states[i]) + R"("})");
    t.clock.advance(5s);
    EXPECT_TRUE(eventually([&] {
      return t.tray.snapshot().tooltip == "Vantor Agent v1 — " + std::string(states[i]);
    })) << i;
  }
}

// A drive change redraws the server-driven menu once, inside the cloud-drive refresh, and stores
// the signature it drew, so the menu loop's next tick finds nothing to redraw.
TEST(CloudDriveMenuRefresh, RedrawsTheServerMenuOnceWithItsSignature) {
  test::TestApp t;
  App& app = *t.app;
  wireMenuV2(app);
  std::atomic<int> redraws{0};  // each drawing of the menu draws its drive section once
  auto drawDrives = app.menuV2.hooks.cloudDrivesSection;
  app.menuV2.hooks.cloudDrivesSection = [&](App& a, systray::Item section, bool unlocked,
                                            const std::function<void(systray::Item)>& track) {
    ++redraws;
    drawDrives(a, section, unlocked, track);
  };
  menuV2Node drives;
  drives.key = "drives";
  drives.kind = "dynamic_section";
  drives.label = "Cloud Drives";
  drives.action = "cloud_drives";
  menuV2Resp reply;
  reply.schema = 2;
  reply.active = true;
  reply.menuHash = "m1";
  reply.menuTree = {drives};
  auto serve = [&] {  // the next unforced fetch answers from memory
    std::lock_guard lock(app.stateMu);
    app.menuV2.cache = std::make_shared<const menuV2Resp>(reply);
    app.menuV2.cacheAt = app.clock.mono();
    app.menuV2.cacheUser = "";
  };
  auto drive = [&](bool mounted) {
    t.writeInstallFile("clouddrive_status.json",
                       std::string(R"([{"id":"d1","name":"Team","protocol":"smb","mounted":)") +
                           (mounted ? "true" : "false") + "}]");
  };
  drive(false);
  app.menuV2Active = true;
  serve();
  menuV2Tick(app);
  ASSERT_EQ(redraws.load(), 1);

  test::LogCapture log;
  drive(true);
  refreshCloudDriveMenu(app);
  EXPECT_EQ(redraws.load(), 2) << "redrawn within the refresh";
  serve();
  menuV2Tick(app);
  EXPECT_EQ(redraws.load(), 2) << "the next tick finds the signature unchanged";
  EXPECT_EQ(log.sink->count("tray_menu_refresh kind=cloud_drive elapsed_ms="), 1);
}

}  // namespace
}  // namespace vt
