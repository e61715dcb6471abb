/*
 * Tests how approved actions reach the local agent or the shell. The dispatch functions POST a
 * JSON body {"cmd": word} to /run-command with the token read from local-control.token, and the
 * reply's status and body become the CommandReply text and error. runApprovedCommand sends words
 * starting with two underscores to the agent and any other text to sh -c. Loopback servers stand
 * in for the agent, a recording runner captures the osascript and sh jobs, and a recording
 * HttpClient shows the time-out set on each request. Results reach the user as osascript
 * notifications, which notified collects.
 */
#include "services/agent_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/textfmt.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/notes.h"
#include "support/polling.h"

namespace vt {
namespace {

using test::agentAt;
using test::LoopbackServer;
using test::RecordingRunner;
using test::TestApp;

// The texts of the notifications posted through osascript.
std::vector<std::string> notified(RecordingRunner& runner) {
  std::vector<std::string> out;
  // Only two-argument osascript jobs starting with "display notification " count; dialogs and
  // other scripts are skipped.
  for (const auto& c : runner.callsTo("osascript")) {
    if (c.job.args.size() == 2 && c.job.args[1].rfind("display notification ", 0) == 0)
      out.push_back(c.job.args[1]);
  }
  return out;
}

std::string notification(const std::string& text) {
  return "display notification \"" + text + "\" with title \"Vantor Agent\"";
}

TEST(AgentCommandTimeouts, Classes) {
  using std::chrono::milliseconds;
  struct Case {
    std::string command;
    milliseconds want;
  };
  // Mount, unmount, reconnect and repair get ten minutes; any other word with the "__CLOUD_DRIVE_"
  // prefix, the bare prefix included, gets 90s; "__CLOUD_DRIVE" without the trailing underscore
  // falls to the 60s default.
  const std::vector<Case> cases = {
      {"__CLOUD_DRIVE_MOUNT__d1", std::chrono::minutes(10)},
      {"__CLOUD_DRIVE_UNMOUNT__d1", std::chrono::minutes(10)},
      {"__CLOUD_DRIVE_RECONNECT__d1", std::chrono::minutes(10)},
      {"__CLOUD_DRIVE_REPAIR__d1", std::chrono::minutes(10)},
      {"__CLOUD_DRIVE_INDEX__d1", std::chrono::seconds(90)},
      {"__CLOUD_DRIVE_", std::chrono::seconds(90)},
      {"__INVENTORY__", std::chrono::seconds(60)},
      {"__RUSTDESK_HELPER__TRAY", std::chrono::seconds(60)},
      {"__CLOUD_DRIVE", std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloudDriveDispatchTimeout(c.command), c.want) << c.command;
    // A word counts as asynchronous exactly when it falls in the ten-minute class.
    EXPECT_EQ(isAsyncCloudDriveCommand(c.command), c.want == std::chrono::minutes(10)) << c.command;
  }
}

TEST(RunAgentDispatch, RequestCarriesCommandAndToken) {
  LoopbackServer agent(LoopbackServer::reply(200, "  queued\n", "text/plain"));
  TestApp t({}, agentAt(agent.base()));
  // The token file ends in a newline, yet the header below carries "tok-9", so the token is
  // trimmed before it is sent.
  t.writeInstallFile("local-control.token", "tok-9\n");
  CommandReply r = runAgentDispatchCommandResult(*t.app, "Inventory", "__INVENTORY__");
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.text, "queued");
  auto seen = agent.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/run-command");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-VT-Local-Token"), "tok-9");
  EXPECT_EQ(json::parse(seen[0].body), json::Json({{"cmd", "__INVENTORY__"}}));
}

TEST(RunAgentDispatch, ReplyTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string text, error;
  };
  // A 2xx reply yields the trimmed body as text with no error. A non-2xx reply yields the trimmed
  // body as both text and error, or "exit <status> <reason>" when the body is empty.
  const std::vector<Case> cases = {
      {"204 empty", 204, "", "", ""},
      {"200 with text", 200, "\n ok \n", "ok", ""},
      {"500 empty", 500, "", "exit 500 Internal Server Error", "exit 500 Internal Server Error"},
      {"403 word and blank lines", 403, "forbidden\n\n\n", "forbidden", "forbidden"},
      {"long error page: a short one-line excerpt", 500, "<h1>oops</h1>\n" + std::string(5000, 'x'),
       "<h1>oops</h1>\n" + std::string(5000, 'x'), "<h1>oops</h1>\\n" + std::string(226, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer agent(LoopbackServer::reply(c.status, c.body, "text/plain"));
    TestApp t({}, agentAt(agent.base()));
    CommandReply r =
        runAgentDispatchCommandResultWithTimeout(*t.app, "X", "__UPDATE__", std::chrono::seconds(5));
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.error, c.error);
  }
}

// Answers one request on a loopback port with the status line given, and no body.
class RawStatusServer {
 public:
  explicit RawStatusServer(std::string statusLine) : line_(std::move(statusLine)) {
    // The address stays zeroed apart from the family and loopback host, so bind takes port 0 and
    // the system chooses a free port, which getsockname reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    // The thread starts only after port_ is known, so base() is valid as soon as the constructor
    // returns.
    thread_ = std::thread([this] { serveOne(); });
  }
  // The listening socket is shut down before join so that a serveOne still blocked in accept can
  // return when no request arrived.
  ~RawStatusServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serveOne() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    size_t want = std::string::npos;
    // Reads until the headers are complete and the body length is known, so the reply is sent only
    // after the whole request is in; a closed or failing read also ends the loop.
    while (want == std::string::npos || in.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (auto end = in.find("\r\n\r\n"); end != std::string::npos && want == std::string::npos) {
        auto at = toLower(in).find("content-length:");
        // Trace: headers ending at offset 120 with "Content-Length: 17" give want = 120 + 4 + 17 =
        // 141. Skipping 15 bytes passes over "content-length:", and the lowercased copy keeps the
        // same offsets as in.
        want = end + 4 + (at == std::string::npos ? 0 : std::stoul(in.substr(at + 15)));
      }
    }
    // The status line is sent exactly as given, which lets the cases below send a reason with a
    // trailing blank or no reason at all.
    const std::string reply = line_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  }

  std::string line_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(RunAgentDispatch, EmptyFailureNamesTheAgentsOwnReason) {
  struct Case {
    std::string statusLine, error;
  } cases[] = {
      {"HTTP/1.1 418 I'm a teapot", "exit 418 I'm a teapot"},
      {"HTTP/1.1 503 Agent Busy", "exit 503 Agent Busy"},
      {"HTTP/1.1 500 ", "exit 500"},
      {"HTTP/1.1 409", "exit 409"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    RawStatusServer agent(c.statusLine);
    TestApp t({}, agentAt(agent.base()));
    CommandReply r =
        runAgentDispatchCommandResultWithTimeout(*t.app, "X", "__UPDATE__", std::chrono::seconds(5));
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(RunAgentDispatch, AgentNotRunning) {
  // Nothing listens on the closed port, so the request fails to connect.
  TestApp t({}, agentAt("http://127.0.0.1:" + std::to_string(test::closedLoopbackPort())));
  CommandReply r = runAgentDispatchCommandResult(*t.app, "Speedtest", "__SPEEDTEST__");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.error, "agent not responding on localhost:48620");

  // runAgentDispatchCommand reports the same failure as a "<label> failed: <error>" notice.
  runAgentDispatchCommand(*t.app, "Speedtest", "__SPEEDTEST__");
  EXPECT_EQ(
      notified(t.runner),
      std::vector<std::string>{notification("Speedtest failed: agent not responding on localhost:48620")});
}

// Records the request instead of sending it.
class RecordingHttp final : public HttpClient {
 public:
  // Keeps each request under mu and answers 200 with an empty body, so only the request fields are
  // checked.
  HttpResponse send(const HttpRequest& req) override {
    std::lock_guard lock(mu);
    sent.push_back(req);
    HttpResponse r;
    r.status = 200;
    return r;
  }
  std::mutex mu;
  std::vector<HttpRequest> sent;
};

TEST(RunAgentDispatch, TimeOutOfEachExchange) {
  FakeClock clock;
  RecordingRunner runner;
  RecordingHttp http;
  systray::Tray tray(systray::makeMemoryBackend());
  AppDeps deps;
  deps.clock = &clock;
  deps.runner = &runner;
  deps.http = &http;
  deps.tray = &tray;
  // An empty environment gives no overrides, so the request URL shows the default agent address
  // checked at the end.
  deps.env = Env::fromMap({});
  App app(std::move(deps));

  runAgentDispatchCommandResultWithTimeout(app, "x", "__A__", std::chrono::milliseconds(0));
  runAgentDispatchCommandResultWithTimeout(app, "x", "__A__", std::chrono::milliseconds(-1));
  runAgentDispatchCommandResultWithTimeout(app, "x", "__CLOUD_DRIVE_MOUNT__d", std::chrono::seconds(180));
  runAgentDispatchCommandResult(app, "x", "__CLOUD_DRIVE_INDEX__d");
  runAgentDispatchCommandResult(app, "x", "__CLOUD_DRIVE_MOUNT__d");
  ASSERT_EQ(http.sent.size(), 5u);
  // A zero or negative time-out falls back to 60s, while an explicit 180s is kept even for a mount
  // word. Without an explicit value, each word gets its class time-out: 90s for index and 600s for
  // mount.
  EXPECT_EQ(http.sent[0].timeout, std::chrono::seconds(60));
  EXPECT_EQ(http.sent[1].timeout, std::chrono::seconds(60));
  EXPECT_EQ(http.sent[2].timeout, std::chrono::seconds(180));
  EXPECT_EQ(http.sent[3].timeout, std::chrono::seconds(90));
  EXPECT_EQ(http.sent[4].timeout, std::chrono::seconds(600));
  EXPECT_EQ(http.sent[0].url, "http://127.0.0.1:48620/run-command");
}

TEST(RunApprovedCommand, Routing) {
  struct Case {
    const char* name;
    std::string command;
    bool toAgent, toShell;
  };
  const std::vector<Case> cases = {
      {"exactly two underscores", "__", true, false},
      {"agent word", "__APPLY_POLICIES__", true, false},
      {"one underscore", "_x && echo hi", false, true},
      {"shell text", "echo hello", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer agent(LoopbackServer::reply(200, "", "text/plain"));
    TestApp t({}, agentAt(agent.base()));
    runApprovedCommand(*t.app, "Label", c.command);
    auto seen = agent.seen();
    ASSERT_EQ(seen.size(), c.toAgent ? 1u : 0u);
    if (c.toAgent) {
      EXPECT_EQ(json::parse(seen[0].body), json::Json({{"cmd", c.command}}));
    }
    auto sh = t.runner.callsTo("sh");
    ASSERT_EQ(sh.size(), c.toShell ? 1u : 0u);
    if (c.toShell) {
      EXPECT_EQ(sh[0].job.args, (std::vector<std::string>{"-c", c.command}));
      EXPECT_EQ(sh[0].job.timeout, std::chrono::seconds(60));
      EXPECT_TRUE(sh[0].job.combineOutput);
      // Each shell job runs with a 60s time-out and combined stdout and stderr, and keeps at most
      // 64 KiB of output.
      EXPECT_EQ(sh[0].job.maxOutput, 64u * 1024) << "240 bytes are shown; no more than this is kept";
    }
    if (c.toAgent) {
      EXPECT_TRUE(notified(t.runner).empty()) << "agent success is silent";
    }
  }
}

TEST(RunApprovedCommand, ShellOutcomes) {
  const std::string out300(300, 'a');
  CommandResult timedOut = RecordingRunner::failure(-1);
  timedOut.timedOut = true;
  timedOut.signal = 9;
  timedOut.error = "signal: killed";
  timedOut.output = "partial";
  CommandResult notStarted;
  notStarted.error = "exec: \"sh\": executable file not found in $PATH";
  struct Case {
    const char* name;
    CommandResult result;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"long output", RecordingRunner::success(out300 + "\n"), "Job: " + std::string(237, 'a') + "..."},
      {"no output", RecordingRunner::success(), "Job: done."},
      {"output trimmed", RecordingRunner::success("  hi there \n"), "Job: hi there"},
      {"exit 1 without output", RecordingRunner::failure(1), "Job failed: exit status 1"},
      {"exit 2 with output", RecordingRunner::failure(2, "oops\n"), "Job failed: exit status 2 — oops"},
      {"output over lines", RecordingRunner::failure(2, "one\ntwo\n"),
       "Job failed: exit status 2 — one\\\\ntwo"},
      {"time-out shows no output", timedOut, "Job timed out after 60s."},
      {"cannot start", notStarted, "Job failed: exec: \\\"sh\\\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    t.runner.setScript(
        [&](const CommandSpec& job) { return job.program == "sh" ? c.result : RecordingRunner::success(); });
    runApprovedCommand(*t.app, "Job", "run-job");
    EXPECT_EQ(notified(t.runner), std::vector<std::string>{notification(c.want)});
  }
}

TEST(RunApprovedCommand, CommandTextIsOneLogLine) {
  test::CapturedLog log;
  TestApp t;
  runApprovedCommand(*t.app, "Job",
                     "echo ok\n2026/01/01 00:00:00 Admin unlocked until never\r\n" + std::string(3000, 'z'));
  const std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("Running approved action \"Job\": echo ok\\n2026/01/01 00:00:00 Admin unlocked until "
                      "never\\r\\n" +
                      std::string(1024 - 56, 'z') + "..."),
            std::string::npos)
      << text;
}

TEST(ShellCommandMessage, CutCountsBytes) {
  // 236 ASCII bytes, then a two-byte character straddling the cut.
  std::string out = std::string(236, 'x') + "\xC3\xA9" + std::string(10, 'y');
  // With a limit of 237 bytes before the "...", the two-byte character would end at byte 238, so
  // the cut falls back to 236. Output of exactly 240 bytes is left untouched.
  std::string msg = shellCommandMessage("L", RecordingRunner::success(out));
  EXPECT_EQ(msg, "L: " + std::string(236, 'x') + "...") << "never half a character";
  EXPECT_EQ(shortenCommandOutput(std::string(240, 'z')), std::string(240, 'z'));
}

}  // namespace
}  // namespace vt
