/*
 * Tests the tray's ticket-form feature. It covers the diagnostics JSON built from an AgentStatus,
 * the context fields sent with a ticket request, and openTicketForm's path from configuration,
 * through a loopback server's scripted reply, to one notification and, on success, one browser
 * open. Tables drive the tests where outcomes vary, and SCOPED_TRACE names the failing row. The
 * request-body checks show that the same context fields reach the ticket-token endpoint.
 */
#include "features/selfservice/ticket_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "selfservice_fixture.h"
#include "services/status.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;
using ::testing::ElementsAre;

// The expected strings fix both key order and which keys are left out. agent_version and connected
// appear only when an agent version is known or the agent is connected. transport, last_checkin,
// lan_ip and uptime_seconds appear only when set.
TEST(TicketDiagnostics, Table) {
  struct Case {
    const char* name;
    AgentStatus status;
    const char* json;
  };
  // Starts from a default AgentStatus and lets a lambda set only the members a case needs, so each
  // row shows exactly how it differs from an empty record.
  auto st = [](auto fill) {
    AgentStatus s;
    fill(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"empty record", AgentStatus{}, R"({"state":"unknown","os":"darwin"})"},
      {"no agent version, not connected: state from status", st([](AgentStatus& s) {
         // With no agent version and no connection, status wins over state, so "idle" is expected
         // rather than "running".
         s.status = "idle";
         s.state = "running";
       }),
       R"({"state":"idle","os":"darwin"})"},
      {"state from state", st([](AgentStatus& s) { s.state = "syncing"; }),
       R"({"state":"syncing","os":"darwin"})"},
      {"agent version, disconnected", st([](AgentStatus& s) { s.agentVersion = "4.1"; }),
       R"({"agent_version":"4.1","state":"offline","connected":false,"os":"darwin"})"},
      {"connected without agent version", st([](AgentStatus& s) {
         // When connected without agentVersion, the version member fills agent_version and state
         // stays "unknown".
         s.connected = true;
         s.version = "3.9";
       }),
       R"({"agent_version":"3.9","state":"unknown","connected":true,"os":"darwin"})"},
      {"every member, os kept with its blanks, negative uptime", st([](AgentStatus& s) {
         // With both an agent version and a connection, state reads "running". os is kept verbatim
         // with its blanks, and a negative uptime is still written out.
         s.agentVersion = "4.2";
         s.connected = true;
         s.transport = "wss";
         s.lastCheckin = "2026-12-12T10:00:00Z";
         s.lanIP = "10.0.0.5";
         s.os = " macOS 14 ";
         s.uptimeSeconds = -5;
       }),
       R"({"agent_version":"4.2","state":"running","connected":true,"transport":"wss","last_checkin":"2026-12-12T10:00:00Z","lan_ip":"10.0.0.5","os":" macOS 14 ","uptime_seconds":-5})"},
      {"blank os, zero uptime", st([](AgentStatus& s) {
         // A whitespace-only os counts as blank and falls back to "darwin", and zero uptime leaves
         // its key out entirely.
         s.os = "   ";
         s.uptimeSeconds = 0;
       }),
       R"({"state":"unknown","os":"darwin"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trayTicketDiagnostics(c.status), c.json);
  }
}

TEST(TicketContext, FieldsAndUserFallback) {
  AgentStatus s;
  s.primaryUser = "  alice ";
  // Host name and primary user are trimmed, and a map size of 4 proves that no other keys are
  // added.
  auto f = buildTicketContextFields(" mac-01 ", "bob", s);
  EXPECT_EQ(f["hostname"], "mac-01");
  EXPECT_EQ(f["user"], "alice");
  EXPECT_EQ(f["tray_version"], "1.18.37");
  EXPECT_EQ(f["diagnostics"], R"({"state":"unknown","os":"darwin"})");
  EXPECT_EQ(f.size(), 4u);
  // A blank primary user falls back to the user argument, which is trimmed as well.
  s.primaryUser = "  ";
  EXPECT_EQ(buildTicketContextFields("h", " bob ", s)["user"], "bob");

  // Through the app, the user comes from the environment, and when both USERNAME and USER are set,
  // USERNAME is taken.
  TestApp t(std::map<std::string, std::string>{{"USERNAME", "carol"}, {"USER", "dave"}});
  EXPECT_EQ(ticketContextFields(*t.app, "h")["user"], "carol");
}

TEST(OpenTicketForm, Outcomes) {
  struct Case {
    const char* name;
    std::string host;
    int status;
    std::string body;
    std::string notice;  // the one notification
    bool requested;      // the server was asked
    std::string opens;   // what "open" got, empty for nothing
  };
  const std::vector<Case> cases = {
      {"no host name", "", 200, R"({"url":"https://s/t"})",
       "Agent not configured yet — try again in a minute.", false, ""},
      {"server error", "mac-01", 500, " boom \n", "Could not start ticket: http 500: boom", true, ""},
      {"url is a number", "mac-01", 200, R"({"url":7})", "Server did not return a ticket URL.", true, ""},
      {"empty url", "mac-01", 200, R"({"url":""})", "Server did not return a ticket URL.", true, ""},
      {"reply not an object", "mac-01", 200, "[1]",
       "Could not start ticket: bad json response: cannot unmarshal array into an object", true, ""},
      {"option-like address refused", "mac-01", 200, R"({"url":"-a Calculator"})",
       "The address from the server was not opened: only http and https addresses are allowed.", true, ""},
      {"file address refused", "mac-01", 200, R"({"url":"file:///etc/passwd"})",
       "The address from the server was not opened: only http and https addresses are allowed.", true, ""},
      {"opened", "mac-01", 200, R"({"url":"https://other.example/tickets/new?t=1"})",
       "Opening ticket form in your browser…", true, "https://other.example/tickets/new?t=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(LoopbackServer::reply(c.status, c.body));
    TestApp t;
    // An empty host in the config stops openTicketForm before any request, which the requested
    // flag checks as zero requests seen.
    t.writeInstallFile("config.json", test::configFor(server.base(), c.host));
    openTicketForm(*t.app);
    EXPECT_THAT(test::notices(t), ElementsAre(test::notice("Vantor Agent", c.notice)));
    // ASSERT rather than EXPECT, so seen()[0] below is never read from an empty list.
    ASSERT_EQ(server.seen().size(), c.requested ? 1u : 0u);
    if (c.requested) {
      auto req = server.seen()[0];
      EXPECT_EQ(req.path, "/api/agent/ticket-token");
      auto body = json::parse(req.body);
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)["hostname"], "mac-01");
      EXPECT_EQ((*body)["tray_version"], "1.18.37");
      EXPECT_EQ((*body)["diagnostics"], R"({"state":"unknown","os":"darwin"})");
      // Only the presence of user is checked, not its value.
      EXPECT_TRUE(body->contains("user"));
    }
    if (c.opens.empty()) {
      EXPECT_TRUE(test::opened(t).empty());
    } else {
      // opened records one argument list per open call, so the nested matcher demands exactly one
      // call whose only argument is the URL.
      EXPECT_THAT(test::opened(t), ElementsAre(ElementsAre(c.opens)));
    }
  }
}

// Two identical successful results in a row must each produce a notice, so notice de-duplication
// must not swallow the second one.
TEST(OpenTicketForm, ResultShowsEvenRightAfterAnotherNotice) {
  LoopbackServer server(LoopbackServer::reply(200, R"({"url":"https://s.example/t"})"));
  TestApp t;
  t.writeInstallFile("config.json", test::configFor(server.base()));
  openTicketForm(*t.app);
  openTicketForm(*t.app);  // the same result again, within the 30-second gap
  EXPECT_EQ(test::notices(t).size(), 2u);
}

}  // namespace
}  // namespace vt
