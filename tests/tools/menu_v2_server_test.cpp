// The server-driven menu's fetch and click telemetry against the stand-in management server.
#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "features/menu/menu_telemetry.h"
#include "features/menu/menu_v2.h"
#include "standin.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "support/scoped_thread.h"

namespace vt {
namespace {

using standin::Json;

class MenuServerTest : public ::testing::Test {
 protected:
  MenuServerTest() : t(std::map<std::string, std::string>{{"USER", "Alice"}}) {
    standin::Options o;
    o.installDir = t.install.path();
    // Port 0 asks for any free port, so tests running side by side do not collide.
    o.agentPort = 0;
    // A one-minute status interval, against the 100 ms used elsewhere, keeps status writes to a
    // minimum while these tests run.
    o.statusEvery = std::chrono::milliseconds(60000);
    s = std::make_unique<standin::StandIn>(o);
    s->start();
  }
  ~MenuServerTest() override { s->stop(); }

  size_t menuRequests() { return s->requests("server", "/api/agent/menu/v2").size(); }
  // The user is read from the app's last status, so changing it here changes the user the next
  // fetch reports; the write takes stateMu, the lock held around lastStatus.
  void setUser(const std::string& user) {
    std::lock_guard lock(app().stateMu);
    app().lastStatus.primaryUser = user;
  }
  App& app() { return *t.app; }
  std::string cachePath() { return menuV2DiskCachePath(app()); }

  test::TestApp t;
  std::unique_ptr<standin::StandIn> s;
};

// Traced on the fake clock: the first fetch at 0 s asks; at 29 s the same user, even written as "
// aLiCe ", is answered from memory; switching to bob asks again; a forced fetch always asks; and
// 30 s after bob's fetches (59 s in all) the memory answer has run out.
TEST_F(MenuServerTest, AsksAtMostOncePerHalfMinutePerUser) {
  ASSERT_TRUE(fetchMenuV2(app(), false).ok());
  ASSERT_EQ(menuRequests(), 1u);
  const auto first = s->requests("server", "/api/agent/menu/v2").at(0);
  EXPECT_EQ(first.query, "hostname=standin-mac&user=Alice");
  EXPECT_EQ(first.header("X-API-Key"), "vt-standin-api-key");
  EXPECT_EQ(first.header("X-Hostname"), "standin-mac");

  t.clock.advance(29s);
  EXPECT_TRUE(fetchMenuV2(app(), false).ok());
  setUser("  aLiCe ");  // the same user once normalised
  EXPECT_TRUE(fetchMenuV2(app(), false).ok());
  EXPECT_EQ(menuRequests(), 1u);

  setUser("bob");
  EXPECT_TRUE(fetchMenuV2(app(), false).ok());
  EXPECT_EQ(menuRequests(), 2u);
  EXPECT_TRUE(fetchMenuV2(app(), true).ok());
  EXPECT_EQ(menuRequests(), 3u);
  t.clock.advance(30s);
  EXPECT_TRUE(fetchMenuV2(app(), false).ok());
  EXPECT_EQ(menuRequests(), 4u);
}

// The clock goes back an hour and then 31 s pass. Only a cache that measures age on the monotonic
// clock sees 31 s and asks again; one measured on wall time would look younger.
TEST_F(MenuServerTest, WallClockStepsDoNotStretchTheMemoryCache) {
  ASSERT_TRUE(fetchMenuV2(app(), false).ok());
  t.clock.stepWall(-1h);
  t.clock.advance(31s);
  ASSERT_TRUE(fetchMenuV2(app(), false).ok());
  EXPECT_EQ(menuRequests(), 2u);
}

// The good reply fetched first is the disk copy every later case must fall back to unchanged.
TEST_F(MenuServerTest, BadRepliesFallBackToTheDiskCache) {
  test::LogCapture log;
  ASSERT_TRUE(fetchMenuV2(app(), true).ok());  // a good reply lands on disk
  const std::string good = readFile(cachePath()).value();

  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"schema 1", [&] { s->setServerState("menu_v2_variant", "schema1"); }, "unexpected schema 1"},
      {"status 500",
       [&] {
         // The tuple is server, method, path, status, body, delay in ms, content type and a use
         // count of 1, so the rule answers once and then gives way.
         s->script({"server", "GET", "/api/agent/menu/v2", 500, "{}", 0, "application/json", 1});
       },
       "http 500"},
      {"40 levels deep", [&] { s->setServerState("menu_v2_variant", "deep"); },
       "menu tree nested deeper than 32 levels"},
      {"not json",
       [&] {
         s->script({"server", "GET", "/api/agent/menu/v2", 200, "<html>", 0, "text/html", 1});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Each case moves the clock an hour, so the disk copy is still served at up to four hours old.
    t.clock.advance(1h);
    MenuV2Fetch got = fetchMenuV2(app(), true);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.reply->schema, 2);
    EXPECT_FALSE(got.reply->menuTree.empty());
    EXPECT_EQ(readFile(cachePath()).value(), good);  // refused replies never reach the disk
    EXPECT_TRUE(log.sink->contains(
        std::string("menu-v2: using last known-good cached menu after fetch failure: ") + c.error));
    // Clears the variant so the next case starts from normal replies; scripted rules have already
    // run out after one use.
    s->setServerState("menu_v2_variant", "");
  }

  // The fallback answer is kept in memory: unforced calls within 30 s ask nobody.
  const size_t asked = menuRequests();
  // A failing server answers 503, so the forced fetch falls back to disk, and the unforced fetch
  // right after it is answered from memory without a request.
  s->setServerFailing(true);
  ASSERT_TRUE(fetchMenuV2(app(), true).ok());
  EXPECT_TRUE(fetchMenuV2(app(), false).ok());
  EXPECT_EQ(menuRequests(), asked + 1);

  // A day later the cache is too old, and the fetch's own error comes back.
  t.clock.advance(25h);
  MenuV2Fetch late = fetchMenuV2(app(), true);
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(late.error, "http 503");
}

// With no earlier good reply on disk, an empty tree is still a successful fetch, but the later
// failing fetch gets its own error rather than an empty menu.
TEST_F(MenuServerTest, AnEmptyTreeIsReturnedButNeverServedFromDisk) {
  s->setServerState("menu_v2_variant", "empty");
  MenuV2Fetch got = fetchMenuV2(app(), true);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.reply->menuTree.empty());
  s->setServerFailing(true);
  MenuV2Fetch fallback = fetchMenuV2(app(), true);
  EXPECT_FALSE(fallback.ok());
  EXPECT_EQ(fallback.error, "http 503");
}

TEST_F(MenuServerTest, UnwritableCacheFolderStillAnswers) {
  test::LogCapture log;
  // A file where the cache's folder should be.
  ASSERT_FALSE(pathExists(dirName(cachePath())));
  // writeFile returns an empty string on success, so a plain file now sits where the cache's
  // folder would have to be created.
  ASSERT_EQ(writeFile(dirName(cachePath()), "x", 0600), "");
  EXPECT_TRUE(fetchMenuV2(app(), true).ok());
  EXPECT_TRUE(log.sink->contains("menu-v2: cache write failed: "));
}

menuV2Node clickable(const std::string& action, const std::string& key = "") {
  menuV2Node n;
  n.action = action;
  n.key = key;
  return n;
}

std::vector<Json> telemetryBodies(standin::StandIn& s) {
  std::vector<Json> out;
  for (const auto& r : s.requests("server", "/api/agent/menu/telemetry")) out.push_back(Json::parse(r.body));
  return out;
}

// Clicks are counted under the action, or under the key when the action is empty, and each count
// is sent as a string: three dashboard clicks give "3".
TEST_F(MenuServerTest, TelemetrySendsCountsAsTextOnceDelivered) {
  for (int i = 0; i < 3; ++i) recordMenuClick(app(), clickable("rmm.dashboard"));
  recordMenuClick(app(), clickable("", "help"));
  recordMenuClick(app(), clickable("", ""));  // neither action nor key: not counted
  reportMenuClicks(app());
  reportMenuClicks(app());  // nothing new: no request
  auto bodies = telemetryBodies(*s);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], (Json{{"rmm.dashboard", "3"}, {"help", "1"}}));
  EXPECT_EQ(s->requests("server", "/api/agent/menu/telemetry")[0].header("X-Hostname"), "standin-mac");

  // A server that answers 204 has the counts: they are not sent again.
  s->setServerState("telemetry_status", 204);
  recordMenuClick(app(), clickable("agent.sync_now"));
  reportMenuClicks(app());
  reportMenuClicks(app());
  bodies = telemetryBodies(*s);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1], (Json{{"agent.sync_now", "1"}}));
}

// A 500 answered after 300 ms keeps the first report in flight long enough for a click to land
// during it. Afterwards the failed report's counts and the new click add up: 3 + 1 = 4 dashboard
// clicks, 1 help.
TEST_F(MenuServerTest, TelemetryKeepsCountsOfFailedReportsAndClicksMadeMeanwhile) {
  recordMenuClick(app(), clickable("rmm.dashboard"));
  recordMenuClick(app(), clickable("rmm.dashboard"));
  recordMenuClick(app(), clickable("rmm.dashboard"));
  recordMenuClick(app(), clickable("", "help"));
  s->script({"server", "POST", "/api/agent/menu/telemetry", 500, "{}", 300, "application/json", 1});
  test::ScopedThread report([&] { reportMenuClicks(app()); });  // the failing request ends it
  // Waits until the request is logged as received, so the click below falls inside the delayed
  // reply.
  ASSERT_TRUE(
      test::eventually([&] { return s->requests("server", "/api/agent/menu/telemetry").size() == 1; }));
  recordMenuClick(app(), clickable("rmm.dashboard"));  // while the failing request runs
  report.join();

  reportMenuClicks(app());
  auto bodies = telemetryBodies(*s);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1], (Json{{"rmm.dashboard", "4"}, {"help", "1"}}));
}

// The reporter sleeps on the fake clock. After 10 min − 1 s it is still asleep and has sent
// nothing; one more second wakes it and the pending click is reported.
TEST_F(MenuServerTest, ReporterRunsEveryTenMinutesAfterTheStart) {
  recordMenuClick(app(), clickable("agent.sync_now"));
  app().go([this] { menuClickReporter(app()); });
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  t.clock.advance(10min - 1s);
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  EXPECT_TRUE(telemetryBodies(*s).empty());
  t.clock.advance(1s);
  EXPECT_TRUE(test::eventually([&] { return telemetryBodies(*s).size() == 1; }));
  // Asks the reporter loop to end so the test does not leave it sleeping.
  app().stop.requestStop();
}

}  // namespace
}  // namespace vt
