/*
 * Tests ProbeAgent, which sends a GET to /status on the local agent without a token and turns the
 * reply into a ProbeResult. A body that parses as a JSON object or null counts as reachable
 * whatever the status code. A field of the wrong type, a non-JSON body or an oversized reply
 * counts as no answer. Only a failure to connect is logged. ProbeTarget.base points the probe at a
 * LoopbackServer, and ProbeTarget.http lets a fake client capture the request.
 */
#include "ipc/agent_status.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace ipc {
namespace {

using vt::test::LogCapture;
using vt::test::LoopbackServer;

TEST(ProbeAgent, Replies) {
  struct Case {
    const char* name;
    int status;
    std::string body, type;
    ProbeResult want;
  };
  // Unknown fields such as "x" are ignored. A 500 with a JSON object still fills in the version.
  const std::vector<Case> cases = {
      {"connected",
       200,
       R"({"agent_version":"4.1","connected":true,"transport":"wss","x":[1]})",
       "application/json",
       {true, "4.1", true, "wss"}},
      {"status 500 with a JSON object",
       500,
       R"({"agent_version":"4.2"})",
       "application/json",
       {true, "4.2", false, ""}},
      {"HTML page", 200, "<html>down</html>", "text/html", {}},
      {"JSON null", 200, "null", "application/json", {true, "", false, ""}},
      {"wrong type", 200, R"({"connected":"yes"})", "application/json", {}},
      {"empty body", 204, "", "text/plain", {}},
      // Read no further than the cap, so nothing listening on the agent's port can fill memory:
      // a reply past it counts as no answer.
      {"JSON object past the reply cap",
       200,
       R"({"agent_version":"4.1","connected":true,"pad":")" + std::string(2 << 20, 'p') + "\"}",
       "application/json",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer agent(LoopbackServer::reply(c.status, c.body, c.type));
    LogCapture log;
    ProbeTarget target;
    target.base = agent.base();
    ProbeResult r = ProbeAgent(std::chrono::milliseconds(2000), target);
    EXPECT_EQ(r.Reachable, c.want.Reachable);
    EXPECT_EQ(r.AgentVersion, c.want.AgentVersion);
    EXPECT_EQ(r.Connected, c.want.Connected);
    EXPECT_EQ(r.Transport, c.want.Transport);
    EXPECT_TRUE(log.lines().empty()) << "a reply of any shape is not logged";
    auto seen = agent.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/status");
    // The probe never sends the local token, so a reply to /status reveals nothing guarded by it.
    EXPECT_FALSE(seen[0].hasHeader("X-VT-Local-Token"));
    EXPECT_EQ(seen[0].body, "");
  }
}

TEST(ProbeAgent, NothingListening) {
  LogCapture log;
  ProbeTarget target;
  // Nothing listens on this port, so the connection fails and exactly one line is logged.
  target.base = "http://127.0.0.1:" + std::to_string(vt::test::closedLoopbackPort());
  ProbeResult r = ProbeAgent(std::chrono::milliseconds(2000), target);
  EXPECT_FALSE(r.Reachable);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ipc: agent /status probe failed: "), std::string::npos) << lines[0];
}

// Records the request instead of sending it.
class RecordingHttp final : public vt::HttpClient {
 public:
  // Every request gets a 200 with "{}", so the probe counts as reachable and last holds what was
  // sent.
  vt::HttpResponse send(const vt::HttpRequest& req) override {
    last = req;
    vt::HttpResponse r;
    r.status = 200;
    r.body = "{}";
    return r;
  }
  vt::HttpRequest last;
};

TEST(ProbeAgent, TimeOutDefaults) {
  struct Case {
    std::chrono::milliseconds given, want;
  };
  for (const auto& c : std::vector<Case>{{std::chrono::milliseconds(0), std::chrono::milliseconds(2000)},
                                         {std::chrono::milliseconds(-5), std::chrono::milliseconds(2000)},
                                         {std::chrono::milliseconds(750), std::chrono::milliseconds(750)}}) {
    RecordingHttp http;
    ProbeTarget target;
    target.http = &http;
    EXPECT_TRUE(ProbeAgent(c.given, target).Reachable);
    EXPECT_EQ(http.last.timeout, c.want);
    EXPECT_EQ(http.last.url, "http://127.0.0.1:48620/status");
    EXPECT_GT(http.last.maxBody, 0u) << "the reply is read up to a cap";
  }
}

}  // namespace
}  // namespace ipc
