// The peer recovery server over loopback: routes, replies as peers parse them, the restart
// flag, limits, and the start-up from the environment.
#include "features/peer/peer_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "services/app.h"
#include "base/json.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "support/scoped_thread.h"

namespace vt {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The server is given this key directly through PeerGuardConfig, so signatures made with it are
// accepted whatever config.json holds.
const std::string kApiKey = "agent-api-key";

// A restart that waits until the test lets it finish.
struct GatedRestart {
  // mu guards open and calls. cv serves both directions: the restart announces its call through
  // it, and release() wakes the waiting restart through it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  // The default outcome is a success with method "launchctl", a message, and an empty error
  // string.
  localctl::RestartOutcome outcome{{"launchctl", "Restarted com.vantor.agent via launchctl"}, ""};

  // The call is counted and announced before blocking, so waitForCall wakes while this call is
  // still parked. Once release() has run, every later call returns at once.
  localctl::RestartOutcome operator()() {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return outcome;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool waitForCall() {
    std::unique_lock lock(mu);
    // Returns false if no call has come within 5 seconds, so the test fails instead of hanging.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls > 0; });
  }
};

class PeerServerTest : public ::testing::Test {
 protected:
  // Builds a server with cfg, lets the system choose its port, and points base at it.
  void start(PeerGuardConfig cfg) {
    server = std::make_unique<PeerServer>(app(), cfg);
    const std::string err = server->listen(0);
    ASSERT_EQ(err, "");
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    // A test that reset server itself skips this. Otherwise the running server is given up to 5
    // seconds to stop.
    if (server) server->shutdown(std::chrono::seconds(5));
  }
  App& app() { return *t.app; }

  // An empty body means no body is sent at all, since hasBody stays false. The long 20-second
  // time-out lets requests parked in a gated restart wait for their reply.
  HttpResponse send(const std::string& method, const std::string& path, Headers headers = {},
                    std::string body = {}) {
    HttpRequest req;
    req.method = method;
    req.url = base + path;
    req.timeout = std::chrono::seconds(20);
    for (auto& [k, v] : headers) req.setHeader(k, v);
    if (!body.empty()) {
      req.body = std::move(body);
      req.hasBody = true;
    }
    return t.http.send(req);
  }
  // Signed with the key; each call signs a new time stamp, so that none is a replay.
  Headers signedHeaders(const std::string& method, const std::string& path) {
    // tsOffset grows with each call, so successive headers sign now, now−1, now−2 and so on.
    const std::string ts = std::to_string(app().clock.nowUnix() - (tsOffset++));
    return {{"X-VT-Timestamp", ts},
            {"X-VT-Signature", peerComputeHMAC(kApiKey, method + ":" + path + ":" + ts)}};
  }
  HttpResponse signedSend(const std::string& method, const std::string& path, Headers more = {}) {
    Headers h = signedHeaders(method, path);
    // Extra headers follow the two signature headers and do not change what was signed.
    h.insert(h.end(), more.begin(), more.end());
    return send(method, path, h);
  }

  test::TestApp t;
  std::unique_ptr<PeerServer> server;
  std::string base;
  // The number of seconds to take off the clock for the next signed time stamp.
  int tsOffset = 0;
};

TEST_F(PeerServerTest, HealthReplyIsSortedEscapedJSONWithALineFeed) {
  // The api_key in config.json has spaces around it, yet the server uses the key it was given. The
  // host name contains <, & and >, which the reply must escape.
  t.writeInstallFile("config.json", R"({"api_key":" agent-api-key ","hostname":"<lab & co>"})");
  start({kApiKey, true});
  HttpResponse r = signedSend("GET", "/health");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const std::string expected =
      R"({"hostname":"\u003clab \u0026 co\u003e","ok":true,"service":"vt-tray","tray_pid":)" +
      std::to_string(::getpid()) + R"(,"ts":)" + std::to_string(app().clock.nowUnix()) +
      R"(,"version":"1.18.37"})" + "\n";
  EXPECT_EQ(r.body, expected);

  EXPECT_EQ(send("GET", "/health").status, 401) << "unsigned";
  // This request is signed, so it gets past the guard and is refused for its method alone, with a
  // plain-text body.
  HttpResponse wrongMethod = signedSend("POST", "/health");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, "method not allowed\n");
  EXPECT_EQ(wrongMethod.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(wrongMethod.header("X-Content-Type-Options"), "nosniff");
}

// The same status file is served twice. A key holder's signed request gets the whole file, while
// the keyless server, which takes unsigned requests, passes only three of its fields.
TEST_F(PeerServerTest, StatusCarriesTheAgentFileForKeyHoldersAndItsHealthFieldsForOthers) {
  t.writeInstallFile(
      "status.json",
      R"({"status":"running","updated":"2026-12-12T10:00:00Z","primary_user":"alice","lan_ip":"10.0.0.4","agent_version":"4.12.3","last_commands":[{"cmd":"x"}]})");
  t.writeInstallFile("config.json", R"({"hostname":"mac-1"})");
  {
    start({kApiKey, true});
    HttpResponse r = signedSend("GET", "/status");
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = json::parse(r.body);
    ASSERT_TRUE(doc && doc->is_object()) << r.body;
    EXPECT_EQ((*doc)["agent_status"]["primary_user"], "alice");
    EXPECT_EQ((*doc)["agent_status"]["last_commands"].size(), 1u);
    EXPECT_EQ((*doc)["hostname"], "mac-1");
    EXPECT_EQ((*doc)["tray_version"], "1.18.37");
    EXPECT_EQ((*doc)["ok"], true);
    // The body must begin with agent_status, and its keys must be sorted alphabetically, not left
    // in the file's order.
    EXPECT_EQ(r.body.find(R"({"agent_status":{"agent_version":"4.12.3","lan_ip":"10.0.0.4","last_commands")"),
              0u)
        << "keys re-ordered";
    server->shutdown(std::chrono::seconds(5));
  }
  // An empty key switches the server to keyless mode, so the unsigned request below is accepted.
  start({"", true});
  HttpResponse r = send("GET", "/status");
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = json::parse(r.body);
  ASSERT_TRUE(doc && doc->is_object()) << r.body;
  // Only agent_version, status and updated survive. The user, address and command history are left
  // out.
  EXPECT_EQ(
      (*doc)["agent_status"],
      json::Json({{"agent_version", "4.12.3"}, {"status", "running"}, {"updated", "2026-12-12T10:00:00Z"}}));
}

TEST_F(PeerServerTest, StatusFileShapes) {
  start({kApiKey, true});
  // agentStatus holds the exact dump expected for agent_status. A missing, damaged or non-object
  // file drops the key, while a JSON null passes through as null.
  const struct {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> agentStatus;  // its JSON text, nullopt: absent
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"damaged", R"({"status":"runn)", std::nullopt},
      {"a list", R"([{"status":"running"}])", std::nullopt},
      {"text", R"("running")", std::nullopt},
      {"null", "null", "null"},
      {"object", R"({"state":"idle"})", R"({"state":"idle"})"},
  };
  for (const auto& c : cases) {
    // Removing the file first makes each case independent of the file the previous case wrote.
    std::filesystem::remove(app().paths.statusPath);
    if (c.file) t.writeInstallFile("status.json", *c.file);
    HttpResponse r = signedSend("GET", "/status");
    ASSERT_EQ(r.status, 200) << c.name;
    auto doc = json::parse(r.body);
    ASSERT_TRUE(doc && doc->is_object()) << c.name;
    if (c.agentStatus) {
      ASSERT_TRUE(doc->contains("agent_status")) << c.name;
      EXPECT_EQ((*doc)["agent_status"].dump(), *c.agentStatus) << c.name;
    } else {
      EXPECT_FALSE(doc->contains("agent_status")) << c.name;
    }
    // No config.json is written, so no case may carry a host name.
    EXPECT_FALSE(doc->contains("hostname")) << c.name << ": no host name configured";
  }
}

TEST_F(PeerServerTest, OneRestartAtATimeWhileHealthKeepsAnswering) {
  test::LogCapture log;
  auto gate = std::make_shared<GatedRestart>();
  // The gate is held through a shared_ptr, so the restart, which runs on a server thread, keeps it
  // alive.
  app().peer.restartAgentFunc = [gate] { return (*gate)(); };
  start({kApiKey, true});

  // The headers are made on the test thread before the async call, so tsOffset is touched by one
  // thread only.
  auto first = std::async(std::launch::async, [this, h = signedHeaders("POST", "/restart-agent")] {
    return send("POST", "/restart-agent", h);
  });
  // Once the first restart is parked inside the gate, the restart flag is held.
  ASSERT_TRUE(gate->waitForCall());
  HttpResponse second = signedSend("POST", "/restart-agent", {{"Content-Type", "application/json"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"error\":\"restart already in progress\",\"ok\":false}\n");
  // A request parked in the restart must not stop /health from being answered.
  EXPECT_EQ(signedSend("GET", "/health").status, 200) << "a running restart holds no pool thread";
  gate->release();

  HttpResponse r = first.get();
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"message":"Restarted com.vantor.agent via launchctl","method":"launchctl","ok":true,"restart_initiated":true})"
      "\n");
  // The refused second request never reached the restart function.
  EXPECT_EQ(gate->calls, 1);
  EXPECT_TRUE(log.sink->contains("[peer-recovery] restart-agent requested by 127.0.0.1:")) << log.sink->all();
}

TEST_F(PeerServerTest, FailedOrThrowingRestartFreesTheFlagForTheNextAttempt) {
  test::LogCapture log;
  int calls = 0;
  // Calls 1 and 3 return an outcome with an error, and call 2 throws.
  app().peer.restartAgentFunc = [&calls]() -> localctl::RestartOutcome {
    ++calls;
    if (calls == 2) throw std::runtime_error("runner gone");
    localctl::RestartOutcome o;
    o.error = "restart com.vantor.agent with administrator privileges: exit status 1";
    return o;
  };
  start({kApiKey, true});
  HttpResponse r = signedSend("POST", "/restart-agent");
  // An error in the outcome is answered with 409, code GUARDED_RESCUE_REQUIRED and
  // restart_initiated false.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(
      r.body,
      R"({"code":"GUARDED_RESCUE_REQUIRED","error":"restart com.vantor.agent with administrator privileges: exit status 1","ok":false,"restart_initiated":false})"
      "\n");
  EXPECT_TRUE(log.sink->contains("[peer-recovery] guarded restart refused: restart com.vantor.agent with"));
  EXPECT_EQ(signedSend("POST", "/restart-agent").status, 409);
  EXPECT_EQ(signedSend("POST", "/restart-agent").status, 409);
  // Three calls show that the flag was freed after both the error and the exception. A held flag
  // gives 409 without calling the function, so calls would have stopped at 1.
  EXPECT_EQ(calls, 3) << "each failure freed the flag";
  // A GET on the restart path is refused with 405 before the restart function runs.
  EXPECT_EQ(signedSend("GET", "/restart-agent").status, 405);
  EXPECT_EQ(calls, 3);
}

TEST_F(PeerServerTest, RestartRunsTheLaunchdRestartThroughTheRunner) {
  // No restartAgentFunc is set, so the restart goes through the fake runner, which records the
  // exact launchctl arguments.
  start({kApiKey, true});
  HttpResponse r = signedSend("POST", "/restart-agent");
  EXPECT_EQ(r.status, 200) << r.body;
  auto calls = t.runner.callsTo("launchctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].job.args, (std::vector<std::string>{"kickstart", "-k", "system/com.vantor.agent"}));
}

TEST_F(PeerServerTest, OtherPathsGet404WithoutGuardsOrRateLimit) {
  start({"", true});
  for (int i = 0; i < 15; ++i) {
    // Odd i requests /nope and even i requests /health/. The trailing slash does not match
    // /health.
    HttpResponse r = send("GET", i % 2 ? "/nope" : "/health/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // After 15 unknown-path requests, 10 health requests still pass and the 11th gets 429, so
  // unknown paths used none of the budget. The 429 body keeps its key order and has no line feed.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send("GET", "/health").status, 200) << i;
  HttpResponse limited = send("GET", "/health");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"ok":false,"error":"rate limit exceeded"})");
}

TEST_F(PeerServerTest, KeylessModeRefusesBrowsersAndForeignHosts) {
  test::LogCapture log;
  int calls = 0;
  app().peer.restartAgentFunc = [&calls] {
    ++calls;
    return localctl::RestartOutcome{{"launchctl", "ok"}, ""};
  };
  start({"", true});
  // In keyless mode, either a foreign Origin header or Sec-Fetch-Site: cross-site marks the
  // request as coming from a browser, and it is refused with 403.
  EXPECT_EQ(send("POST", "/restart-agent", {{"Origin", "http://attacker.example"}}).status, 403);
  EXPECT_EQ(send("POST", "/restart-agent", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // A Host header that names another machine is refused with 403, even on a GET.
  HttpResponse rebound = send("GET", "/status", {{"Host", "attacker.example:48622"}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "host not accepted\n");
  EXPECT_EQ(calls, 0);
  // Two browser refusals from the same caller give only one log line.
  EXPECT_EQ(log.sink->count("[peer-recovery] rejected browser request from 127.0.0.1"), 1)
      << "one line per caller and kind per minute";
  EXPECT_EQ(log.sink->count("[peer-recovery] rejected request from 127.0.0.1 for host attacker.example"), 1);
  // A real peer's POST without a content type or body.
  EXPECT_EQ(send("POST", "/restart-agent").status, 200);
  EXPECT_EQ(calls, 1);
}

TEST_F(PeerServerTest, BodyAndHeaderLimits) {
  start({"", true});
  HttpResponse big =
      send("POST", "/restart-agent", {{"Content-Type", "application/json"}}, std::string(70 * 1024, 'x'));
  ASSERT_TRUE(big.ok()) << big.error;
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body too large\n");
  HttpResponse hugeHeader = send("GET", "/health", {{"X-Padding", std::string(32 * 1024, 'p')}});
  // Either a failed exchange or any status from 400 upward is accepted for the 32 KiB header. What
  // matters is the next line: the server keeps serving.
  EXPECT_TRUE(!hugeHeader.ok() || hugeHeader.status >= 400) << hugeHeader.status;
  EXPECT_EQ(send("GET", "/health").status, 200) << "still serving";
}

// A raw connection from 127.0.0.1 that has sent text; -1 on failure.
int rawConnection(int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A socket, connect or send that fails, or a send that writes only part of text, closes the
  // socket and gives -1.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed the connection without a reply (waits up to 5 s).
bool droppedByServer(int fd) {
  // A poll timeout or error gives false. Once the socket is readable, recv returns 0 on end of
  // stream and -1 on a reset, and both count as dropped. A byte of reply counts as not dropped.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

bool stillOpen(int fd) {
  char c;
  // Only "would block" counts as open. End of stream, pending data or any other error give false.
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST_F(PeerServerTest, ARequestMustArriveWithinTenSecondsHoweverSlowlyItTrickles) {
  auto gate = std::make_shared<GatedRestart>();
  app().peer.restartAgentFunc = [gate] { return (*gate)(); };
  start({"", true});
  const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The trickler connects at fake time 0 and sends only the request line and Host, with no closing
  // blank line.
  const int trickler = rawConnection(server->port(), head);
  ASSERT_GE(trickler, 0);
  // A restart under way is no slow request: its reply comes when the restart is done.
  auto restart = std::async(std::launch::async, [this] { return send("POST", "/restart-agent"); });
  ASSERT_TRUE(gate->waitForCall());

  int later = -1;
  for (int i = 0; i < 3; ++i) {
    // The trickler sends a header line at 3, 6 and 9 seconds. The later connection opens at 6
    // seconds.
    t.clock.advance(3s);
    EXPECT_EQ(::send(trickler, "X-Slow: a\r\n", 11, MSG_NOSIGNAL), 11);
    if (i == 1) later = rawConnection(server->port(), head);  // 6 s after the first
  }
  ASSERT_GE(later, 0);
  // At 11 seconds the trickler is past its 10-second deadline and the later connection is at 5
  // seconds, so only the first may be dropped.
  t.clock.advance(2s);  // 11 s after the trickler's first byte, 5 s after the later one's
  EXPECT_TRUE(droppedByServer(trickler)) << "however busy it kept the connection";
  EXPECT_TRUE(stillOpen(later)) << "each connection has a deadline of its own";
  ASSERT_EQ(::send(later, "\r\n", 2, MSG_NOSIGNAL), 2);
  // Reading at most 15 of the 16 bytes keeps the terminating NUL, so only the start of the status
  // line is checked.
  char reply[16] = {};
  EXPECT_GT(::recv(later, reply, sizeof reply - 1, 0), 0);
  EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 200", 0), 0u) << reply;

  gate->release();
  EXPECT_EQ(restart.get().status, 200);
  ::close(trickler);
  ::close(later);
}

TEST_F(PeerServerTest, StoppingDuringARestartDropsItsRequestAndSaysSo) {
  test::LogCapture log;
  auto gate = std::make_shared<GatedRestart>();
  app().peer.restartAgentFunc = [gate] { return (*gate)(); };
  start({kApiKey, true});
  auto pending = std::async(std::launch::async, [this, h = signedHeaders("POST", "/restart-agent")] {
    return send("POST", "/restart-agent", h);
  });
  ASSERT_TRUE(gate->waitForCall());
  // Destroying the server stops it while the restart is still parked, so the client gets no reply
  // and the log counts one dropped request.
  server.reset();  // stops at once, without waiting for the restart
  const HttpResponse r = pending.get();
  EXPECT_FALSE(r.ok()) << "no reply: the outcome is not known yet, " << r.status;
  EXPECT_TRUE(log.sink->contains("[peer-recovery] server stopped: 1 unfinished request dropped"))
      << log.sink->all();
  // The restart itself runs to its end and frees the flag.
  gate->release();
  // restartInProgress is read under restartMu. It clears once the released restart finishes, even
  // though the server is gone.
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(app().peer.restartMu);
    return !app().peer.restartInProgress;
  }));
}

// Picks a port that is free right now.
int freePort() {
  // Binding to port 0 on loopback makes the system assign a port, which getsockname reports. The
  // socket is closed before the port is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The environment of a tray whose peer server is switched on (with the word on), on 127.0.0.1
// at port.
std::map<std::string, std::string> localPeerEnv(int port, const char* on = "1") {
  // Switches the server on with on, selects localhost mode, and sets the port.
  return {{"VT_TRAY_PEER_RECOVERY", on},
          {"VT_TRAY_PEER_LOCALHOST", "1"},
          {"VT_TRAY_PEER_PORT", std::to_string(port)}};
}

// A GET of /health from the server on 127.0.0.1 at port.
HttpRequest healthRequest(int port) {
  // This request is unsigned, which the keyless servers of these tests accept.
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  req.timeout = std::chrono::seconds(10);
  return req;
}

TEST(PeerRecoveryStart, OffByDefaultAndListensWithTheKeyReadOnce) {
  {
    // With the default environment, the start-up returns at once and logs nothing under
    // peer-recovery.
    test::LogCapture log;
    test::TestApp t;
    startPeerRecoveryServer(*t.app);  // returns at once
    EXPECT_FALSE(log.sink->contains("peer-recovery"));
  }
  const int port = freePort();
  test::LogCapture log;
  test::TestApp t(localPeerEnv(port, "yes"));
  // The start-up keeps running while it serves, so it runs on a thread of the app.
  t.app->go([&] { startPeerRecoveryServer(*t.app); });
  ASSERT_TRUE(test::eventually([&] { return log.sink->contains("[peer-recovery] listening on"); }));
  // No api_key is configured when the server starts, so the log names the keyless localhost mode.
  EXPECT_TRUE(log.sink->contains("[peer-recovery] listening on 127.0.0.1:" + std::to_string(port) +
                                 " (localhost+subnet-only (no api_key))"))
      << log.sink->all();

  // A key that arrives later changes nothing until the tray restarts.
  t.writeInstallFile("config.json", R"({"api_key":"late-key"})");
  const HttpRequest req = healthRequest(port);
  // The key written after start is never read, so the unsigned request is still accepted.
  EXPECT_EQ(t.http.send(req).status, 200);

  // A second server cannot take the port: it says so and gives up.
  test::TestApp other(localPeerEnv(port));
  // This call fails to listen and returns, so it can run on the test thread.
  startPeerRecoveryServer(*other.app);
  EXPECT_TRUE(log.sink->contains("[peer-recovery] listen 127.0.0.1:" + std::to_string(port) + " failed: "))
      << log.sink->all();
}

// Runs the server's start-up on a thread of the test's own; on a way out of the case that has not
// joined it, the context stops, which ends the server.
test::ScopedThread serverTask(App& app) {
  // The second function is the stop hook: requestStop ends a server that is waiting or serving.
  return test::ScopedThread([&app] { startPeerRecoveryServer(app); }, [&app] { app.stop.requestStop(); });
}

// The system may have no thread to spare for the server (its connection threads or its
// deadline checker) while the tray starts: the server is tried again every taskRetry, as the
// tray's loops are, and answers once the system allows it. What each try finds the same (an
// open-file limit below what the server would like) is told once.
TEST(PeerRecoveryStart, ARefusedServerListensOnceTheSystemAllowsAThread) {
  const int port = freePort();
  test::LogCapture log;
  test::TestApp t(localPeerEnv(port));
  App& app = *t.app;
  // An open-file limit of 1024 is reported for every try, so the log line about it must appear
  // only once.
  app.peer.raiseOpenFileLimit = [](uint64_t) -> uint64_t { return 1024; };
  const HttpRequest health = healthRequest(port);
  t.threads.refuse(true);
  test::ScopedThread server = serverTask(app);

  // The first try was refused a thread and is now sleeping on the test clock until taskRetry has
  // passed.
  ASSERT_TRUE(t.clock.waitForSleepers(1)) << "waiting to try again";
  EXPECT_FALSE(t.http.send(health).ok()) << "nothing listens meanwhile";
  t.clock.advance(app.intervals.taskRetry);
  // Advancing the clock wakes the second try, which is refused as well.
  ASSERT_TRUE(test::eventually([&] { return t.threads.refused() == 2; })) << t.threads.refused();
  ASSERT_TRUE(t.clock.waitForSleepers(1));

  t.threads.refuse(false);
  // Threads are allowed again, so the third try listens.
  t.clock.advance(app.intervals.taskRetry);
  ASSERT_TRUE(test::eventually([&] { return log.sink->contains("[peer-recovery] listening on"); }))
      << log.sink->all();
  EXPECT_EQ(t.http.send(health).status, 200);
  EXPECT_EQ(log.sink->count("[peer-recovery] listen 127.0.0.1:" + std::to_string(port) +
                            " failed: Resource temporarily unavailable (tried again every 1000 ms)"),
            1)
      << log.sink->all();
  EXPECT_EQ(log.sink->count("background tasks start again (1 not started)"), 1) << log.sink->all();
  EXPECT_EQ(log.sink->count("[peer-recovery] open-file limit 1024 leaves room for 768 connections"), 1)
      << "three tries, told once\n"
      << log.sink->all();
}

// The exit may begin just as the server has listened: it stops without a word, and the log
// still ends with the exit's line.
TEST(PeerRecoveryStart, AServerThatListensAsTheExitBeginsStopsWithoutAWord) {
  const int port = freePort();
  test::TestApp t(localPeerEnv(port));
  App& app = *t.app;
  // The hook starts the exit as soon as the server has listened.
  app.peer.listened = [&app](int) { app.beginExit("Tray exiting"); };
  test::StderrCapture afterExit;
  test::LogCapture log;
  std::atomic<bool> ended{false};
  {
    test::ScopedThread server(
        [&app, &ended] {
          startPeerRecoveryServer(app);
          ended = true;
        },
        [&app] { app.stop.requestStop(); });
    // The server must stop on its own once the exit begins. The ScopedThread's stop hook runs only
    // if the scope ends before that.
    EXPECT_TRUE(test::eventually([&] { return ended.load(); })) << "the server still runs";
  }
  const std::vector<std::string> lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // The exit's line must be the last line logged, and nothing may go to stderr after it.
  EXPECT_TRUE(lines.back().ends_with(" Tray exiting\n")) << log.sink->all();
  EXPECT_EQ(afterExit.text(), "") << "written after the exit";
  const HttpRequest health = healthRequest(port);
  EXPECT_FALSE(t.http.send(health).ok()) << "nothing listens";
}

// Once the exit has begun, a server still waiting for a thread is given up: nothing starts and
// nothing listens.
TEST(PeerRecoveryStart, ARefusedServerIsGivenUpAtTheExit) {
  const int port = freePort();
  test::TestApp t(localPeerEnv(port));
  App& app = *t.app;
  t.threads.refuse(true);
  test::StderrCapture afterExit;
  {
    test::LogCapture log;
    test::ScopedThread server = serverTask(app);
    // The server is sleeping after its first refused try when the exit begins.
    ASSERT_TRUE(t.clock.waitForSleepers(1));
    app.beginExit("Tray exiting");
    t.threads.refuse(false);
    // The retry is due and threads are allowed again, yet the exit has begun, so the server gives
    // up instead of trying.
    t.clock.advance(app.intervals.taskRetry);
    ASSERT_TRUE(test::eventually([&] { return t.clock.sleepers() == 0; })) << "the server gave up";
    server.join();
  }
  // No thread was ever started, and the port does not answer.
  EXPECT_EQ(t.threads.started(), 0);
  const HttpRequest health = healthRequest(port);
  EXPECT_FALSE(t.http.send(health).ok());
  EXPECT_EQ(afterExit.text(), "") << "written after the exit";
}

}  // namespace
}  // namespace vt
