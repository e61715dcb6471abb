/*
 * Tests the endpoint-ticket notifier. It polls a summary endpoint, announces tickets created since
 * a user was first seen, and keeps a per-user high-water mark in a state file under the home
 * directory. It also tracks an open-ticket count with its menu item and requests launch URLs for
 * single tickets or the whole list. TicketServer scripts the summary and launch replies behind one
 * mutex. Notifier wires that server to a TestApp whose native status item is a fake notification
 * bridge, so announcements read back as title|body|url strings. Order matters: the first poll for
 * a user only seeds the mark, and later polls announce ids above it.
 */
#include "features/selfservice/ticket_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileutil.h"
#include "selfservice_fixture.h"
#include "services/config.h"
#include "wiring/ready.h"
#include "standin.h"
#include "support/bridge/notification_bridge_fake.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A management server whose ticket summary and launch answers a test changes between polls.
struct TicketServer {
  // Guards summary, launchFailures and launchHost, which the test thread writes while the server
  // thread reads them.
  std::mutex mu;
  json::Json summary;
  int launchFailures = 0;  // the next n launch requests answer 500
  std::string launchHost;  // empty: the server's own address
  // Every path other than the summary is answered as a launch. A body with ticket_id yields
  // /t/<id>, anything else yields /t/list, and the fixed once=x lets tests compare whole URLs.
  LoopbackServer server{[this](const LoopbackServer::Request& r) {
    std::lock_guard lock(mu);
    if (r.path == "/api/agent/tickets/summary") return LoopbackServer::Reply{200, summary.dump()};
    if (launchFailures > 0) {
      --launchFailures;
      return LoopbackServer::Reply{500, "{}"};
    }
    auto body = json::parse(r.body);
    // dump() of a numeric id gives its digits, so ticket 11 yields the path /t/11.
    const std::string id = body && body->contains("ticket_id") ? (*body)["ticket_id"].dump() : "list";
    // Setting launchHost makes the reply point at another host or scheme, which exercises the
    // notifier's check of launch URLs.
    const std::string host = launchHost.empty() ? server.base() : launchHost;
    return LoopbackServer::Reply{200, json::Json{{"url", host + "/t/" + id + "?once=x"}}.dump()};
  }};

  // Replaces the whole summary with a linked identity for user 42, so the state file keys its mark
  // by "42". Ticket numbers become "T-<id>", which is what the announcement text shows.
  void tickets(std::vector<int64_t> ids, int64_t openCount = 1) {
    json::Json list = json::Json::array();
    for (int64_t id : ids) list.push_back({{"id", id}, {"ticket_number", "T-" + std::to_string(id)}});
    std::lock_guard lock(mu);
    summary = {{"enabled", true},
               {"identity_status", "linked"},
               {"resolved_user_id", 42},
               {"open_count", openCount},
               {"tickets", list}};
  }
  // Filters the server's request log down to launch requests, leaving summary polls out.
  std::vector<LoopbackServer::Request> launches() {
    std::vector<LoopbackServer::Request> out;
    for (auto& r : server.seen())
      if (r.path == "/api/agent/tickets/launch") out.push_back(r);
    return out;
  }
};

struct Notifier {
  TicketServer s;
  TestApp t;
  test::NotificationBridgeFake bridge;
  Notifier() {
    // The config must exist before any poll, because an unconfigured app sends nothing.
    t.writeInstallFile("config.json", test::configFor(s.server.base()));
    // Routes notifications to the fake bridge, so shown() can read them back.
    t.app->nativeStatusItem = &bridge;
  }
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& n : bridge.shown()) out.push_back(n.title + "|" + n.body + "|" + n.url);
    return out;
  }
  std::string stateFile() {
    // value_or("") makes a missing or unreadable state file compare equal to an empty string.
    return readFile(t.home.path() + "/.vt-agent/ticket-notify-state.json").value_or("");
  }
};

TEST(TicketNotifier, SeedsThenAnnouncesNewTicketsInOrder) {
  Notifier n;
  n.s.tickets({5, 9});
  // The first poll for user 42, with ids 5 and 9, records the largest id, 9, and announces
  // nothing.
  pollEndpointTickets(*n.t.app);
  EXPECT_THAT(n.shown(), IsEmpty()) << "tickets that exist when a user is first seen are never announced";
  EXPECT_EQ(n.stateFile(), R"({"users":{"42":9}})");

  // Ids 12 and 11 exceed the mark of 9. They are announced in ascending order even though the
  // summary lists them descending, and the mark moves to 12.
  n.s.tickets({12, 11, 9, 5}, 3);
  pollEndpointTickets(*n.t.app);
  const std::string base = n.s.server.base();
  EXPECT_THAT(
      n.shown(),
      ElementsAre("Support ticket created|Ticket T-11 was created on your behalf.|" + base + "/t/11?once=x",
                  "Support ticket created|Ticket T-12 was created on your behalf.|" + base + "/t/12?once=x"));
  EXPECT_EQ(n.stateFile(), R"({"users":{"42":12}})");
  // The count comes from open_count (3), not from the four ids in the list.
  EXPECT_EQ(currentEndpointTicketOpenCount(*n.t.app), 3);

  // The same summary again has nothing above 12, so the number of shown notifications stays at 2.
  pollEndpointTickets(*n.t.app);
  EXPECT_EQ(n.shown().size(), 2u) << "nothing is announced twice";
}

TEST(TicketNotifier, LaunchFailureIsRetriedAtTheNextPoll) {
  Notifier n;
  n.s.tickets({9});
  pollEndpointTickets(*n.t.app);
  n.s.tickets({9, 11, 12});
  // The next launch, for ticket 11, answers 500. Neither 11 nor 12 is announced and the mark stays
  // at 9, so the following poll announces both.
  n.s.launchFailures = 1;
  test::LogCapture log;
  pollEndpointTickets(*n.t.app);
  EXPECT_THAT(n.shown(), IsEmpty());
  EXPECT_EQ(log.sink->count("endpoint ticket 11 launch URL failed: server returned http 500"), 1);
  EXPECT_EQ(n.stateFile(), R"({"users":{"42":9}})");
  pollEndpointTickets(*n.t.app);
  EXPECT_EQ(n.shown().size(), 2u);
}

// A launch URL must point at the configured server. Another host, the same host on a different
// port, or a non-http scheme is each rejected with an empty url.
TEST(TicketNotifier, LaunchAddressesOffTheServerAreRefused) {
  for (const std::string host : {"http://evil.example", "http://127.0.0.1:1", "ftp://127.0.0.1"}) {
    SCOPED_TRACE(host);
    Notifier n;
    n.s.launchHost = host;
    const LaunchResult r = requestEndpointTicketLaunch(*n.t.app, getConfig(*n.t.app), "u", 3);
    EXPECT_EQ(r.error, "server returned an untrusted launch URL");
    EXPECT_EQ(r.url, "");
  }
  Notifier n;
  // The scheme comparison ignores case: uppercase HTTP on the server's own port is accepted.
  n.s.launchHost = "HTTP://127.0.0.1:" + std::to_string(n.s.server.port());
  EXPECT_EQ(requestEndpointTicketLaunch(*n.t.app, getConfig(*n.t.app), "u", 3).error, "");
}

TEST(TicketNotifier, UnwritableStateFileNeitherFloodsTheLogNorReannounces) {
  Notifier n;
  // A directory where the file belongs: every write fails, every read finds nothing.
  std::filesystem::create_directories(n.t.home.path() + "/.vt-agent/ticket-notify-state.json");
  test::LogCapture log;
  n.s.tickets({9});
  pollEndpointTickets(*n.t.app);
  n.s.tickets({9, 10});
  pollEndpointTickets(*n.t.app);
  pollEndpointTickets(*n.t.app);
  pollEndpointTickets(*n.t.app);
  EXPECT_EQ(n.shown().size(), 1u) << "ticket 10 once, and 9 never";
  EXPECT_EQ(log.sink->count("endpoint ticket state seed failed"), 1);
  EXPECT_EQ(log.sink->count("endpoint ticket state save failed"), 0) << "the same episode";
}

TEST(TicketNotifier, OpenCountTable) {
  struct Case {
    const char* name;
    json::Json summary;
    int64_t count;
    const char* title;  // nullptr: hidden
  };
  // These summaries carry no tickets member, and every case expects no notification.
  auto sum = [](bool enabled, const char* identity, int64_t user, int64_t open) {
    return json::Json{{"enabled", enabled},
                      {"identity_status", identity},
                      {"resolved_user_id", user},
                      {"open_count", open}};
  };
  // Negative counts become 0. A count of 0 follows the same rule when the identity is not linked,
  // the user id is 0 or the feature is disabled, and each of these hides the item.
  const std::vector<Case> cases = {
      {"one", sum(true, "linked", 42, 1), 1, "1 Open Ticket"},
      {"two", sum(true, "linked", 42, 2), 2, "2 Open Tickets"},
      {"negative", sum(true, "linked", 42, -3), 0, nullptr},
      {"not linked", sum(true, "unlinked", 42, 4), 0, nullptr},
      {"linked without a user id", sum(true, "linked", 0, 4), 0, nullptr},
      {"disabled", sum(false, "linked", 42, 4), 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notifier n;
    systray::Item item = n.t.tray.addMenuItem("Open Tickets", "");
    item.hide();
    setEndpointTicketOpenCount(*n.t.app, 5);  // learnt before the item existed
    // Storing the item applies the count remembered earlier, so it is shown at once with the
    // plural title.
    storeEndpointTicketMenuItem(*n.t.app, item);
    EXPECT_EQ(item.title(), "5 Open Tickets");
    EXPECT_FALSE(item.hidden());
    {
      std::lock_guard lock(n.s.mu);
      n.s.summary = c.summary;
    }
    pollEndpointTickets(*n.t.app);
    EXPECT_EQ(currentEndpointTicketOpenCount(*n.t.app), c.count);
    EXPECT_EQ(item.hidden(), c.title == nullptr);
    if (c.title) {
      EXPECT_EQ(item.title(), c.title);
    }
    EXPECT_THAT(n.shown(), IsEmpty());
  }
}

// The server-driven menu hides the built-in items, but the open-ticket count keeps its own item:
// a count learnt before the menu took over stays shown, and later polls still change it.
TEST(TicketNotifier, OpenTicketsStaysBesideTheServerDrivenMenu) {
  // Answers the menu path with one server-driven item, and every other path with the ticket
  // summary that s holds.
  TicketServer s;
  s.tickets({7, 8}, 2);
  const std::string menu = json::Json{{"schema", 2},
                                      {"active", true},
                                      {"menu_hash", "h"},
                                      {"menu_tree", json::Json::array({{{"key", "sync"},
                                                                        {"kind", "item"},
                                                                        {"label", "Server Sync"},
                                                                        {"action", "agent.sync_now"}}})}}
                               .dump();
  LoopbackServer server([&](const LoopbackServer::Request& r) {
    if (r.path == "/api/agent/menu/v2") return LoopbackServer::Reply{200, menu};
    std::lock_guard lock(s.mu);
    return LoopbackServer::Reply{200, s.summary.dump()};
  });
  TestApp t;
  t.writeInstallFile("config.json", test::configFor(server.base()));
  pollEndpointTickets(*t.app);  // before the menu exists, as the poller may
  // onReady builds the menu. With an active v2 menu, built-in items such as sync are hidden, while
  // the ticket item keeps the count learnt by the earlier poll.
  onReady(*t.app);
  ASSERT_TRUE(t.app->menuV2Active.load());
  ASSERT_TRUE(t.app->menu.menuSync.hidden());
  systray::Item item = t.app->menu.endpointTicketMenuItem;
  EXPECT_FALSE(item.hidden());
  EXPECT_EQ(item.title(), "2 Open Tickets");

  s.tickets({7, 8, 9}, 3);
  pollEndpointTickets(*t.app);
  EXPECT_FALSE(item.hidden());
  EXPECT_EQ(item.title(), "3 Open Tickets");
  // A count of zero hides the item again.
  s.tickets({}, 0);
  pollEndpointTickets(*t.app);
  EXPECT_TRUE(item.hidden());
}

TEST(TicketNotifier, FailedPollsKeepTheCountAndSayWhy) {
  struct Case {
    int status;
    std::string body;
    const char* log;
  };
  // A failed poll, whether from an HTTP status or from a non-integer open_count, keeps the
  // previous count and logs one line. The decode case matches only a prefix, because the decoder's
  // own text follows it.
  for (const auto& c : {Case{503, "{}", "endpoint ticket poll returned http 503"},
                        Case{200, R"({"open_count":"many"})", "endpoint ticket poll decode failed: "}}) {
    SCOPED_TRACE(c.log);
    LoopbackServer server(LoopbackServer::reply(c.status, c.body));
    TestApp t;
    t.writeInstallFile("config.json", test::configFor(server.base()));
    setEndpointTicketOpenCount(*t.app, 4);
    test::LogCapture log;
    pollEndpointTickets(*t.app);
    EXPECT_EQ(currentEndpointTicketOpenCount(*t.app), 4);
    EXPECT_EQ(log.sink->count(c.log), 1);
  }
  TestApp t;  // not configured: the count drops to 0, nothing is sent or logged
  setEndpointTicketOpenCount(*t.app, 4);
  test::LogCapture log;
  pollEndpointTickets(*t.app);
  EXPECT_EQ(currentEndpointTicketOpenCount(*t.app), 0);
  EXPECT_EQ(log.sink->size(), 0u);
}

// The summary query form-encodes the host name (space becomes +) and adds user only when USER is
// set, while X-Hostname carries the raw name.
TEST(TicketNotifier, SummaryAddressAndUser) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string query;
    std::string launchUser;
  };
  for (const auto& c :
       {Case{{{"USER", "j doe"}}, "hostname=mac+01&user=j+doe", "j doe"}, Case{{}, "hostname=mac+01", ""}}) {
    SCOPED_TRACE(c.query);
    TestApp t(c.env);
    // No primary user is set, so the user in the query and the launch body can come only from the
    // environment.
    standin::Options o;
    o.installDir = t.install.path();
    o.agentPort = 0;
    o.hostname = "mac 01";
    o.primaryUser = "";
    o.statusEvery = std::chrono::hours(1);
    standin::StandIn server(o);
    server.start();
    server.setServerState("tickets_summary", json::Json{{"enabled", true},
                                                        {"identity_status", "linked"},
                                                        {"resolved_user_id", 7},
                                                        {"open_count", 1},
                                                        {"tickets", json::Json::array()}});
    pollEndpointTickets(*t.app);
    auto polls = server.requests("server", "/api/agent/tickets/summary");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].query, c.query);
    EXPECT_EQ(polls[0].header("X-Hostname"), "mac 01");
    openEndpointTickets(*t.app);
    auto launches = server.requests("server", "/api/agent/tickets/launch");
    ASSERT_EQ(launches.size(), 1u);
    // The launch body always carries user, which is empty when the environment has none.
    EXPECT_EQ(json::parse(launches[0].body), json::Json({{"hostname", "mac 01"}, {"user", c.launchUser}}));
  }
}

TEST(OpenTickets, OpensTheListOrSaysWhy) {
  Notifier n;
  // With no ticket id, the launch asks for the list, and its URL is opened directly.
  openEndpointTickets(*n.t.app);
  EXPECT_THAT(test::opened(n.t), ElementsAre(ElementsAre(n.s.server.base() + "/t/list?once=x")));
  auto launches = n.s.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_FALSE(json::parse(launches[0].body)->contains("ticket_id"));

  // On a failed launch, the error text is shown to the user as a notice.
  n.s.launchFailures = 1;
  openEndpointTickets(*n.t.app);
  EXPECT_THAT(test::notices(n.t),
              ElementsAre(test::notice("Vantor Agent", "Could not open tickets: server returned http 500")));
}

}  // namespace
}  // namespace vt
