/*
 * Tests the VPN network action. A click on a row sends a POST chosen by the network's state:
 * available requests access, connectable joins and connected leaves. Timeouts and gateway errors
 * are retried under one request id. A join or leave then runs a client selection command, records
 * a state override for the row, and ends in one user note. ScriptedServer plays queued replies in
 * order and answers {"ok":true} once the queue is empty. Fixture points a TestApp at it, zeroes
 * the retry delays, shortens each attempt to 300 ms and captures client commands. Each action
 * holds a per-network lease that must be released when it ends.
 */
#include "features/vpn/vpn_actions.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <thread>

#include "features/vpn/vpn_row_state.h"
#include "services/app.h"
#include "support/log_capture.h"
#include "support/notes.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::Note;
using test::notes;
using test::TestApp;

// One scripted reply of the management server; delayMs holds the reply back.
struct Step {
  int status = 200;
  std::string body;
  int delayMs = 0;
  std::string type = "application/json";
  std::optional<size_t> cutAfter;  // set: the connection closes after this many body bytes
};

struct ScriptedServer {
  // The action's POSTs (the list refresh that follows an action reaches the same server).
  std::vector<LoopbackServer::Request> posts() {
    std::vector<LoopbackServer::Request> out;
    for (auto& r : server.seen()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
  std::mutex mu;
  std::deque<Step> steps;
  // Pops one step under the lock, then sleeps outside it, so a delayed reply does not hold the
  // mutex while it waits.
  LoopbackServer server{[this](const LoopbackServer::Request&) {
    Step s;
    {
      std::lock_guard lock(mu);
      if (!steps.empty()) {
        s = steps.front();
        steps.pop_front();
      } else {
        s.body = R"({"ok":true})";
      }
    }
    if (s.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    LoopbackServer::Reply r{s.status, s.body, s.type};
    r.cutAfter = s.cutAfter;
    return r;
  }};
  // The script is copied into the deque, so the caller's vector can go out of scope.
  explicit ScriptedServer(std::vector<Step> script) : steps(script.begin(), script.end()) {}
};

struct Fixture {
  TestApp t;
  std::vector<std::vector<std::string>> clientRuns;
  std::string clientAnswer;
  explicit Fixture(const std::string& serverURL) {
    t.writeInstallFile("config.json",
                       R"({"server_url":")" + serverURL + R"(","api_key":"key","hostname":"mac"})");
    App& app = *t.app;
    // With two zero delays, the logs show three attempts in all, with no waiting between them.
    app.vpn.vpnActionRetryDelays = {Duration::zero(), Duration::zero()};
    app.vpn.vpnSelectionRetryDelays = {};
    // A step delayed 1500 ms outlasts this timeout, so that attempt is logged as a timeout.
    app.vpn.vpnActionAttemptTimeout = std::chrono::milliseconds(300);
    // Records each client command's arguments and answers with clientAnswer. An empty answer lets
    // the selection succeed, while text is treated as the command's error output.
    app.vpn.vpnSelectionExec = [this](const std::vector<std::string>& args) {
      clientRuns.push_back(args);
      return clientAnswer;
    };
  }
};

// Every action test uses id 4 and name Lab, which is why paths, logs and notes name them. ids
// lists what the client command selects.
vpnNetwork network(std::string state, std::vector<std::string> ids = {"nb-lab"}) {
  vpnNetwork n;
  n.id = 4;
  n.name = "Lab";
  n.state = std::move(state);
  n.netbird_network_ids = std::move(ids);
  return n;
}

TEST(VPNNetworkAction, ServerExchanges) {
  // A body of over 100000 bytes is too large to be read whole, so what is read fails to parse.
  const std::string big = R"({"ok":true,"error":")" + std::string(100000, 'x') + R"("})";
  struct Case {
    const char* name;
    std::string state;
    std::vector<Step> steps;
    size_t requests;
    Note note;
    std::string uiPhase;  // after the action
  };
  // Timeouts and 502, 503 and 504 are retried, while 409 and 400 are not. A reply cut after part
  // of its body is not sent again. The server's error text is put on one line, with its newline
  // escaped and long text cut to end in "...". Every failure leaves the row in the "failed" phase.
  const std::vector<Case> cases = {
      {"timeout, 503, then 200",
       "connectable",
       {{200, R"({"ok":true})", 1500}, {503, "busy"}, {200, R"({"ok":true})"}},
       3,
       {"VPN", "Connected to Lab."},
       ""},
      {"409 with a text is not retried",
       "connectable",
       {{409, R"({"ok":false,"error":"network is full"})"}},
       1,
       {"VPN — failed", "Lab: network is full"},
       "failed"},
      {"the server's text on one short line",
       "connectable",
       {{409, R"({"ok":false,"error":"network is full\nretry later )" + std::string(300, 'x') + R"("})"}},
       1,
       {"VPN — failed", "Lab: network is full\\\\nretry later " + std::string(240 - 28, 'x') + "..."},
       "failed"},
      {"ok false without a text",
       "connected",
       {{400, R"({"ok":false})"}},
       1,
       {"VPN — failed", "Lab: request failed (HTTP 400)"},
       "failed"},
      {"HTML body",
       "available",
       {{200, "<html>hi</html>", 0, "text/html"}},
       1,
       {"VPN — failed", "Lab: server returned an invalid response"},
       "failed"},
      {"oversized body is cut and unreadable",
       "available",
       {{200, big}},
       1,
       {"VPN — failed", "Lab: server returned an invalid response"},
       "failed"},
      {"install queued",
       "connectable",
       {{200, R"({"ok":true,"status":"install_queued"})"}},
       1,
       {"VPN", "Lab: VPN setup was queued. Try connecting again after the next agent check-in."},
       ""},
      {"reply cut after its status line is not sent again",
       "connectable",
       {{200, R"({"ok":true,"status":"joined"})", 0, "application/json", 6}},
       1,
       {"VPN — failed", "Lab: could not reach server after 1 attempts"},
       "failed"},
      {"three gateway errors",
       "connectable",
       {{502, ""}, {503, ""}, {504, ""}},
       3,
       {"VPN — failed", "Lab: server returned an invalid response"},
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    ScriptedServer srv(c.steps);
    Fixture f(srv.server.base());
    vpnNetworkAction(*f.t.app, network(c.state));
    EXPECT_EQ(srv.posts().size(), c.requests);
    EXPECT_EQ(notes(f.t.runner), (std::vector<Note>{c.note}));
    // Lays the action's UI phase over a freshly listed row: "failed" after an error, empty after
    // success.
    const auto rows = applyVPNNetworkUI(*f.t.app, {network(c.state)}, f.t.clock.mono());
    EXPECT_EQ(rows[0].UIPhase, c.uiPhase);
    EXPECT_TRUE(log.sink->contains("tray_vpn_action network_id=4 action="));
    EXPECT_TRUE(f.t.app->vpn.vpnActionLeases.empty()) << "the lease is released";
    std::string rid;
    for (const auto& r : srv.posts()) {
      EXPECT_EQ(r.arg("hostname"), "mac");
      // The first attempt's X-Request-ID is the reference that every later attempt must match.
      if (rid.empty()) rid = r.header("X-Request-ID");
      EXPECT_EQ(r.header("X-Request-ID"), rid) << "every attempt is the same request";
    }
    EXPECT_FALSE(rid.empty());
  }
}

// The POST carries no body and exactly the key, the host name as stored and the request id.
TEST(VPNNetworkAction, RequestOnTheWire) {
  ScriptedServer srv({});
  Fixture f(srv.server.base());
  // A server_url ending in slashes must not double the path. A host name containing & and spaces
  // must arrive intact as one query value and one header.
  f.t.writeInstallFile("config.json", R"({"server_url":")" + srv.server.base() +
                                          R"(//","api_key":"key","hostname":"mac & co"})");
  vpnNetworkAction(*f.t.app, network("available", {}));
  const auto posts = srv.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/agent/vpn/networks/4/request");
  EXPECT_EQ(posts[0].arg("hostname"), "mac & co");
  EXPECT_EQ(posts[0].body, "");
  // Header names are compared as this exact lower-case list, so no content type or other extra
  // header may be sent.
  EXPECT_EQ(posts[0].headerNames(), (std::vector<std::string>{"accept", "content-length", "host", "x-api-key",
                                                              "x-hostname", "x-request-id"}));
  EXPECT_EQ(posts[0].header("Content-Length"), "0");
  EXPECT_EQ(posts[0].header("X-API-Key"), "key");
  EXPECT_EQ(posts[0].header("X-Hostname"), "mac & co");
}

TEST(VPNNetworkAction, RetryLogLines) {
  test::LogCapture log;
  ScriptedServer srv({{200, R"({"ok":true})", 1500}, {503, "busy"}, {200, R"({"ok":true})"}});
  Fixture f(srv.server.base());
  vpnNetworkAction(*f.t.app, network("connectable"));
  const std::string all = log.sink->all();
  EXPECT_NE(all.find("vpn_network_action network_id=4 action=join attempt=1/3 result=timeout retry=true"),
            std::string::npos);
  EXPECT_NE(all.find("attempt=2/3 result=http http_status=503 ok=false retry=true"), std::string::npos);
  EXPECT_NE(all.find("attempt=3/3 result=http http_status=200 ok=true retry=false"), std::string::npos);
  // The last POST is the join that succeeded on attempt 3.
  EXPECT_EQ(srv.posts().back().path, "/api/agent/vpn/networks/4/join");
  // The join selected the network in the client and recorded it.
  ASSERT_EQ(f.clientRuns.size(), 1u);
  EXPECT_EQ(f.clientRuns[0], (std::vector<std::string>{"networks", "select", "-a", "nb-lab"}));
  // Only the ids the join selected are tracked, and the log reports one route selected.
  EXPECT_EQ(f.t.app->vpn.vpnTrackedSelectedIDs, (std::set<std::string>{"nb-lab"}));
  EXPECT_TRUE(log.sink->contains("vpn_network_selection network_id=4 action=join result=ok routes=1"));
  // The row now expects the server to say connected.
  std::lock_guard lock(f.t.app->stateMu);
  // stateMu is held because the override map is shared with the row painting.
  EXPECT_EQ(f.t.app->vpn.vpnStateOverrides.at(4).State, "connected");
}

TEST(VPNNetworkAction, CutReplyIsLoggedAsReadError) {
  test::LogCapture log;
  // After a 503, the second reply is cut after 3 body bytes. It is logged as a read error with
  // status 200 and is not retried, so the note counts two attempts.
  ScriptedServer srv({{503, "busy"}, {200, R"({"ok":true})", 0, "application/json", 3}});
  Fixture f(srv.server.base());
  vpnNetworkAction(*f.t.app, network("connected"));
  EXPECT_EQ(srv.posts().size(), 2u);
  EXPECT_TRUE(log.sink->contains("attempt=1/3 result=http http_status=503 ok=false retry=true"));
  EXPECT_TRUE(log.sink->contains(
      "vpn_network_action network_id=4 action=leave attempt=2/3 result=read_error retry=false "
      "http_status=200 elapsed_ms="));
  EXPECT_TRUE(f.clientRuns.empty()) << "no local deselect without the server's answer";
  EXPECT_EQ(notes(f.t.runner),
            (std::vector<Note>{{"VPN — failed", "Lab: could not reach server after 2 attempts"}}));
}

TEST(VPNNetworkAction, ThreeRefusals) {
  // Every connection is refused, so all three attempts fail and the note says so.
  Fixture f(test::closedLoopbackBase());
  vpnNetworkAction(*f.t.app, network("connectable"));
  EXPECT_EQ(notes(f.t.runner),
            (std::vector<Note>{{"VPN — failed", "Lab: could not reach server after 3 attempts"}}));
}

TEST(VPNNetworkAction, ClientFailureAfterTheServerSaidYes) {
  ScriptedServer srv({});
  Fixture f(srv.server.base());
  // The server accepts the leave, but the client command fails. The note keeps only the text after
  // "Error: ", and the row gets no override.
  f.clientAnswer = "exit status 1: Error: daemon not running";
  vpnNetworkAction(*f.t.app, network("connected"));
  EXPECT_EQ(notes(f.t.runner), (std::vector<Note>{{"VPN — failed", "Lab: daemon not running"}}));
  EXPECT_EQ(f.clientRuns.at(0), (std::vector<std::string>{"networks", "deselect", "nb-lab"}));
  std::lock_guard lock(f.t.app->stateMu);
  EXPECT_EQ(f.t.app->vpn.vpnStateOverrides.count(4), 0u);
}

TEST(VPNNetworkAction, RefusalsChangeNothing) {
  struct Case {
    vpnNetwork n;
    bool leaseHeld;
    std::string text;
  };
  vpnNetwork busy = network("connectable");
  busy.UIPhase = "connecting";
  // A row already in a UI phase, a pending network, or a network whose lease is already held: each
  // is refused locally, with no POST and a plain "VPN" note.
  const std::vector<Case> cases = {
      {busy, false, "Lab: already in progress."},
      {network("pending"), false, "Lab: waiting for an admin to approve access."},
      {network("connectable"), true, "Lab: action already in progress."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScriptedServer srv({});
    Fixture f(srv.server.base());
    if (c.leaseHeld) {
      ASSERT_TRUE(claimVPNNetworkAction(*f.t.app, 4, "join"));
    }
    vpnNetworkAction(*f.t.app, c.n);
    EXPECT_TRUE(srv.posts().empty());
    EXPECT_EQ(notes(f.t.runner), (std::vector<Note>{{"VPN", c.text}}));
  }
}

TEST(VPNNetworkAction, NotConfigured) {
  Fixture f("");
  vpnNetworkAction(*f.t.app, network("available"));
  EXPECT_EQ(notes(f.t.runner),
            (std::vector<Note>{{"VPN — failed", "Lab: Agent not configured yet — try again in a minute."}}));
}

// Leases are per network id. A second claim on id 1 fails while id 2 succeeds, and a release needs
// the exact token the claim returned.
TEST(VPNNetworkAction, LeaseTokens) {
  TestApp t;
  auto first = claimVPNNetworkAction(*t.app, 1, "join");
  ASSERT_TRUE(first);
  EXPECT_FALSE(claimVPNNetworkAction(*t.app, 1, "leave"));
  EXPECT_TRUE(claimVPNNetworkAction(*t.app, 2, "leave"));
  releaseVPNNetworkAction(*t.app, 1, *first + 100);
  EXPECT_FALSE(claimVPNNetworkAction(*t.app, 1, "join")) << "a stale token releases nothing";
  releaseVPNNetworkAction(*t.app, 1, *first);
  EXPECT_TRUE(claimVPNNetworkAction(*t.app, 1, "join"));
}

}  // namespace
}  // namespace vt
