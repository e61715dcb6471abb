/*
 * Tests the Messenger poller and opener against a loopback server that serves a replaceable
 * notification list and session-token replies. pollMessengerNotifications primes its memory of
 * seen entries on the first decoded reply without showing anything. Each later new entry gets a
 * notice plus an application-mode browser window at the launch URL fetched from the token route.
 * Further tests cover the bounded seen-id memory, the throttled missing-config log, the
 * one-open-at-a-time guard, the refusal of launch URLs off the configured server, the notification
 * gap shared with failures, and the browser fallback order.
 */
#include "features/selfservice/messenger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "services/app.h"
#include "selfservice_fixture.h"
#include "services/notifications.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/polling.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A management server whose notification list a test replaces between polls.
struct MessengerServer {
  // Guards every field below, since the handler reads them on the server's thread while tests
  // change them.
  std::mutex mu;
  int pollStatus = 200;
  json::Json list = json::Json::array();
  std::string launchURL;  // empty: one on this server
  int tokenStatus = 200;
  // Declared after the fields it reads, so they exist before it can serve. A path ending in the
  // notifications route gets the list; any other path is answered as a token request, either with
  // tokenStatus or with launch_url.
  LoopbackServer server{[this](const LoopbackServer::Request& r) {
    std::lock_guard lock(mu);
    if (r.path.ends_with("/api/agent/messenger/notifications"))
      return LoopbackServer::Reply{pollStatus, json::Json{{"notifications", list}}.dump()};
    if (tokenStatus != 200) return LoopbackServer::Reply{tokenStatus, "{}"};
    // The default launch URL carries a session value that the log must never show.
    const std::string url = launchURL.empty() ? server.base() + "/messenger?session=s3cr3t" : launchURL;
    return LoopbackServer::Reply{200, json::Json{{"launch_url", url}}.dump()};
  }};
  void set(std::vector<json::Json> entries) {
    std::lock_guard lock(mu);
    list = json::Json(entries);
  }
  size_t tokenRequests() {
    size_t n = 0;
    for (const auto& r : server.seen()) n += r.path == "/api/agent/messenger/session-token";
    return n;
  }
};

// Defaults give an empty title and body.
json::Json note(int64_t id, std::string title = "", std::string body = "") {
  return {{"id", id}, {"title", title}, {"body", body}, {"notification_type", "message"}};
}

struct Poller {
  MessengerServer s;
  TestApp t;
  // Configured for this server before any poll.
  Poller() { t.writeInstallFile("config.json", test::configFor(s.server.base())); }
  // Browser starts (the application-mode window).
  std::vector<std::vector<std::string>> windows() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : t.runner.calls())
      if (c.job.program.ends_with("Google Chrome")) out.push_back(c.job.args);
    return out;
  }
  void poll() {
    pollMessengerNotifications(*t.app);
    t.app->tasks.wait();  // the notification and window tasks of this poll
  }
};

TEST(MessengerPoll, PrimesThenAnnouncesOnlyNewOnes) {
  Poller p;
  p.s.set({note(1), note(2), note(3)});
  test::LogCapture log;
  // The first decoded reply only remembers ids 1 to 3.
  p.poll();
  EXPECT_THAT(test::notices(p.t), IsEmpty());
  EXPECT_THAT(p.windows(), IsEmpty());
  EXPECT_EQ(log.sink->count("messenger notify primed 3 existing notification id(s) without toast/open"), 1);

  p.s.set({note(1), note(2), note(3), note(4, "", "")});
  p.poll();
  // An empty title and body fall back to "New message"; the window gets --app= and the launch URL.
  EXPECT_THAT(test::notices(p.t), ElementsAre(test::notice("VT Messenger", "New message")));
  EXPECT_THAT(p.windows(),
              ElementsAre(ElementsAre("--app=" + p.s.server.base() + "/messenger?session=s3cr3t")));
  EXPECT_EQ(log.sink->count("opening Messenger for notification id=4 conversation=0 message=0 type=message"),
            1);
  EXPECT_FALSE(log.sink->contains("s3cr3t")) << "the session address never reaches the log";

  // The same list again: id 4 is already remembered, so nothing more is shown.
  p.poll();
  EXPECT_EQ(test::notices(p.t).size(), 1u);
  EXPECT_EQ(p.windows().size(), 1u);
}

TEST(MessengerPoll, PrimingNeedsADecodedReply) {
  struct Case {
    const char* name;
    int firstStatus;
    std::vector<json::Json> firstList;
    size_t shownAfterSecond;
  };
  // A 500 first poll leaves the poller unprimed, so id 7 is primed silently on the second poll. An
  // empty but decoded first list does prime, so id 7 counts as new.
  const std::vector<Case> cases = {
      {"failed first poll does not prime", 500, {note(7)}, 0},
      {"empty list primes", 200, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Poller p;
    p.s.pollStatus = c.firstStatus;
    p.s.set(c.firstList);
    p.poll();
    p.s.pollStatus = 200;
    p.s.set({note(7, "Alex", "Hi")});
    p.poll();
    EXPECT_EQ(test::notices(p.t).size(), c.shownAfterSecond);
    EXPECT_EQ(p.windows().size(), c.shownAfterSecond);
  }
}

TEST(MessengerPoll, EntriesWithoutAnIdAreRememberedByContent) {
  Poller p;
  p.poll();  // primes with nothing
  // Id 0: the entry is remembered by its content instead.
  p.s.set({note(0, "IT", "Please reboot")});
  p.poll();
  p.poll();
  p.poll();
  EXPECT_EQ(p.windows().size(), 1u) << "not reopened every 20 seconds";
  p.s.set({note(0, "IT", "Please reboot"), note(0, "IT", "Thanks")});
  p.poll();
  EXPECT_EQ(p.windows().size(), 2u) << "different content is new";
}

TEST(MessengerPoll, ServerURLKeptAsConfigured) {
  Poller p;
  // The trailing slash and the host with a space are both sent as configured, so the path starts
  // with two slashes.
  p.t.writeInstallFile("config.json", test::configFor(p.s.server.base() + "/", "mac 01"));
  p.poll();
  auto seen = p.s.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "//api/agent/messenger/notifications");
  EXPECT_EQ(seen[0].header("X-Hostname"), "mac 01");
}

TEST(MessengerMemory, The513thIdEvictsTheFirst) {
  TestApp t;
  // The Locked helpers expect the caller to hold messengerNotifyMu.
  std::lock_guard lock(t.app->selfService.messengerNotifyMu);
  // 513 ids go into a memory of 512: the oldest, id:1, is evicted, and the set and its order list
  // both stay at 512.
  for (int i = 1; i <= 513; ++i) rememberMessengerIdentityLocked(*t.app, "id:" + std::to_string(i));
  EXPECT_FALSE(messengerSeenLocked(*t.app, "id:1"));
  EXPECT_TRUE(messengerSeenLocked(*t.app, "id:2"));
  EXPECT_TRUE(messengerSeenLocked(*t.app, "id:513"));
  EXPECT_EQ(t.app->selfService.messengerSeen.size(), 512u);
  EXPECT_EQ(t.app->selfService.messengerSeenOrder.size(), 512u);
}

TEST(MessengerConfigLog, AtMostOncePerTenMinutes) {
  TestApp t;  // no config.json
  test::LogCapture log;
  // No config.json, so all three settings are reported missing. Nine minutes later the line is
  // still held back, and at exactly ten minutes it is written again.
  pollMessengerNotifications(*t.app);
  t.clock.advance(9min);
  pollMessengerNotifications(*t.app);
  EXPECT_EQ(
      log.sink->count("messenger notify poll skipped: missing config server=false key=false hostname=false"),
      1);
  t.clock.advance(1min);
  pollMessengerNotifications(*t.app);
  EXPECT_EQ(log.sink->count("messenger notify poll skipped"), 2);
}

TEST(OpenMessenger, SecondOpenWhileTheFirstRunsIsDropped) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds every request until release is set, keeping the first open in flight.
  LoopbackServer server([&](const LoopbackServer::Request&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return LoopbackServer::Reply{200, R"({"launch_url":""})"};
  });
  TestApp t;
  t.writeInstallFile("config.json", test::configFor(server.base()));
  test::LogCapture log;
  t.app->go([&] { openMessenger(*t.app); });
  // Waits until the server has the first token request, so the in-flight flag is set before the
  // second call.
  ASSERT_TRUE(test::eventually([&] { return server.started() == 1; }));
  openMessenger(*t.app);
  EXPECT_EQ(log.sink->count("messenger notify open already in flight; skipping duplicate"), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  t.app->tasks.wait();
  // An empty launch_url counts as a decode failure, logged with no error value.
  EXPECT_EQ(log.sink->count("messenger notify session token decode failed or empty launch URL: <nil>"), 1);
  EXPECT_FALSE(t.app->selfService.messengerOpenInFlight.load()) << "cleared on the way out";
}

TEST(OpenMessenger, Outcomes) {
  struct Case {
    const char* name;
    std::string config;  // empty: configured for the server
    std::string launchURL;
    std::string notice;  // empty: none
    bool window;
  };
  // A URL on another host and a value that would read as a browser option are refused with the
  // same notice, and no window opens.
  const std::vector<Case> cases = {
      {"opened", "", "", "", true},
      {"not configured", test::configFor("", "mac-01"), "",
       "Messenger unavailable — agent not configured yet.", false},
      {"another host", "", "https://evil.example/messenger?session=x",
       "Couldn't open Messenger: the server returned an address that is not on the configured server.",
       false},
      {"an option", "", "--remote-debugging-port=9222",
       "Couldn't open Messenger: the server returned an address that is not on the configured server.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Poller p;
    p.s.launchURL = c.launchURL;
    if (!c.config.empty()) p.t.writeInstallFile("config.json", c.config);
    openMessenger(*p.t.app);
    if (c.notice.empty()) {
      EXPECT_THAT(test::notices(p.t), IsEmpty());
    } else {
      EXPECT_THAT(test::notices(p.t), ElementsAre(test::notice("VT Messenger", c.notice)));
    }
    EXPECT_EQ(p.windows().size(), c.window ? 1u : 0u);
    // The default-browser open is never used in these cases.
    EXPECT_THAT(test::opened(p.t), IsEmpty());
  }
}

TEST(OpenMessenger, TokenFailures) {
  {
    LoopbackServer server(LoopbackServer::reply(403, "{}"));
    TestApp t;
    t.writeInstallFile("config.json", test::configFor(server.base()));
    openMessenger(*t.app);
    // A refused token reply names the status code in the notice.
    EXPECT_THAT(test::notices(t),
                ElementsAre(test::notice("VT Messenger", "Couldn't open Messenger (server 403).")));
  }
  TestApp t;
  // The token request fails without any reply; the notice carries the error text, and the failure
  // is logged.
  t.writeInstallFile("config.json", test::configFor("http://127.0.0.1:9"));
  test::LogCapture log;
  openMessenger(*t.app);
  auto n = test::notices(t);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_THAT(n[0], HasSubstr("\"Couldn't open Messenger: "));
  EXPECT_EQ(log.sink->count("messenger notify session token request failed: "), 1);
}

// A failing session endpoint: the poller's "Couldn't open" notices keep the 30-second gap, so
// they never crowd out the messages; a click of the user's is answered at once.
TEST(OpenMessenger, OnlyAClickSkipsTheNotificationGap) {
  struct Case {
    const char* name;
    void (*open)(App&);
    bool told;
  };
  const std::vector<Case> cases = {
      {"click", openMessenger, true},
      {"poller", openMessengerFromPoller, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(LoopbackServer::reply(503, "{}"));
    TestApp t;
    t.writeInstallFile("config.json", test::configFor(server.base()));
    // A message notice first; 10 seconds later is still inside the gap.
    showNotification(*t.app, "VT Messenger", "Alex: Hi");
    t.clock.advance(10s);
    c.open(*t.app);
    std::vector<std::string> want = {test::notice("VT Messenger", "Alex: Hi")};
    if (c.told) want.push_back(test::notice("VT Messenger", "Couldn't open Messenger (server 503)."));
    EXPECT_EQ(test::notices(t), want);
  }
}

TEST(MessengerPoll, OpenFailuresShareTheGapWithTheMessages) {
  Poller p;
  {
    std::lock_guard lock(p.s.mu);
    // Set under the lock because the handler reads it on the server's thread.
    p.s.tokenStatus = 503;
  }
  p.poll();  // primes
  for (int64_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    // Cleared each round so the notices counted are this poll's only.
    p.t.runner.clear();
    p.s.set({note(id, "Alex", "Message " + std::to_string(id))});
    // 40 seconds is past the 30-second gap, so exactly one notice fits per poll.
    p.t.clock.advance(40s);
    p.poll();
    // One notice per poll, the message's or the failure's, whichever comes first.
    EXPECT_EQ(test::notices(p.t).size(), 1u) << testing::PrintToString(test::notices(p.t));
  }
}

TEST(AppWindow, BrowsersInOrderThenTheDefaultBrowser) {
  TestApp t;
  // Only the third browser starts; the first two report a failed start.
  t.runner.setScript([](const CommandSpec& job) {
    CommandResult r = test::RecordingRunner::success();
    if (!job.program.ends_with("Brave Browser")) {
      r.started = false;
      r.error = "no such file or directory";
    }
    return r;
  });
  openAppWindow(*t.app, "https://s.example/m");
  auto calls = t.runner.calls();
  // Two failed starts, then the one that starts, which is not waited on.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].job.program, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  EXPECT_EQ(calls[1].job.program, "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge");
  EXPECT_THAT(calls[2].job.args, ElementsAre("--app=https://s.example/m"));
  EXPECT_FALSE(calls[2].waited);

  t.runner.clear();
  // Every fixed browser fails and only open starts, so the URL goes to the default browser.
  t.runner.setScript([](const CommandSpec& job) {
    CommandResult r = test::RecordingRunner::success();
    if (job.program != "open") {
      r.started = false;
      r.error = "no such file or directory";
    }
    return r;
  });
  openAppWindow(*t.app, "https://s.example/m");
  EXPECT_THAT(test::opened(t), ElementsAre(ElementsAre("https://s.example/m")));
}

}  // namespace
}  // namespace vt
