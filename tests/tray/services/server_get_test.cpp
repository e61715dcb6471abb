/*
 * Tests getJSON, which sends an authenticated GET to the configured server, checks the status and
 * body size, and passes the body to the caller's decoder. It also tests logGetFailure, which turns
 * a failed reply into at most one log line. Requests go to a LoopbackServer that records what it
 * received, and each reply's failure kind, status and text() are checked case by case.
 * Configuration is passed in directly as an AgentConfig.
 */
#include "services/server_get.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "services/config.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;
using Failure = ServerGetReply::Failure;

AgentConfig getConfigFor(const std::string& url, const std::string& host = "mac-01",
                      const std::string& key = "k-1") {
  AgentConfig cfg;
  cfg.serverURL = url;
  cfg.apiKey = key;
  cfg.hostname = host;
  return cfg;
}

// A 64-byte body cap, small enough to test both sides of the cap with short bodies.
ServerGet getOf(std::string path) {
  ServerGet get;
  get.path = std::move(path);
  get.timeout = std::chrono::seconds(5);
  get.maxBody = 64;
  return get;
}

// Keeps the body it is handed; refuses one that says "refuse".
struct Decoder {
  std::string body;
  int calls = 0;
  // The lambda captures this, so the Decoder must outlive the getJSON call; an empty return
  // accepts the body, and any other string is the refusal text.
  ReplyDecoder fn() {
    return [this](const std::string& b) -> std::string {
      ++calls;
      body = b;
      return b == "refuse" ? "the decoder's words" : "";
    };
  }
};

TEST(GetJSON, RequestShape) {
  LoopbackServer server(LoopbackServer::reply(200, "{}"));
  TestApp t;
  // afterStoredURL picks whether the path joins the server URL with its trailing slashes trimmed
  // or as stored: base plus // plus /api/agent/x gives base/api/agent/x or base///api/agent/x.
  for (const bool afterStored : {false, true}) {
    SCOPED_TRACE(afterStored ? "after the stored URL" : "after the base URL");
    ServerGet get = getOf("/api/agent/x?hostname=mac-01");
    get.afterStoredURL = afterStored;
    get.headers = {{"X-Endpoint-Username", "jo"}};
    Decoder d;
    const ServerGetReply r = getJSON(*t.app, getConfigFor(server.base() + "//"), get, d.fn());
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.url, server.base() +
                         (afterStored ? "///api/agent/x?hostname=mac-01" : "/api/agent/x?hostname=mac-01"));
    EXPECT_EQ(d.body, "{}");
  }
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  // The hostname reaches the server as a query argument; the API key and host name headers come
  // from the config and the extra header from get.headers.
  EXPECT_EQ(seen[0].path, "/api/agent/x");
  EXPECT_EQ(seen[0].arg("hostname"), "mac-01");
  EXPECT_EQ(seen[0].header("X-API-Key"), "k-1");
  EXPECT_EQ(seen[0].header("X-Hostname"), "mac-01");
  EXPECT_EQ(seen[0].header("X-Endpoint-Username"), "jo");
  EXPECT_EQ(seen[1].path, "///api/agent/x");
}

TEST(GetJSON, Replies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool anyStatusBelow300;
    Failure failure;
    std::string text;
    bool decoded;
  };
  // Without anyStatusBelow300 only 200 counts, and 302 fails even with it because redirects are
  // not followed. A 64-byte body is decoded, a 65-byte one fails before the decoder runs, and a
  // decoder refusal is a body failure whose text is the decoder's own words.
  const std::vector<Case> cases = {
      {"200", 200, "{}", false, Failure::none, "", true},
      {"201 where only 200 counts", 201, "{}", false, Failure::status, "http 201", false},
      {"201 where any success counts", 201, "{}", true, Failure::none, "", true},
      {"302 never followed", 302, "", true, Failure::status, "http 302", false},
      {"404", 404, "{}", false, Failure::status, "http 404", false},
      {"refused by the decoder", 200, "refuse", false, Failure::body, "the decoder's words", true},
      {"at the cap", 200, std::string(64, 'x'), false, Failure::none, "", true},
      {"past the cap: never decoded", 200, std::string(65, 'x'), false, Failure::body,
       "reply larger than 64 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(LoopbackServer::reply(c.status, c.body));
    TestApp t;
    ServerGet get = getOf("/api/x");
    get.anyStatusBelow300 = c.anyStatusBelow300;
    Decoder d;
    const ServerGetReply r = getJSON(*t.app, getConfigFor(server.base()), get, d.fn());
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text(), c.text);
    EXPECT_EQ(d.calls, c.decoded ? 1 : 0);
  }
}

TEST(GetJSON, NothingSentWithoutConfigurationOrWithABadURL) {
  LoopbackServer server(LoopbackServer::reply(200, "{}"));
  TestApp t;
  struct Case {
    const char* name;
    AgentConfig cfg;
    Failure failure;
    std::string text;
  };
  // A missing server, key or host name fails as notConfigured, while a control character fails as
  // badURL with an error that quotes the full joined URL, escaped.
  const std::vector<Case> cases = {
      {"no server", getConfigFor(""), Failure::notConfigured, "agent not configured"},
      {"no key", getConfigFor(server.base(), "mac-01", ""), Failure::notConfigured, "agent not configured"},
      {"no host name", getConfigFor(server.base(), ""), Failure::notConfigured, "agent not configured"},
      {"control character", getConfigFor(server.base() + "/a\tb"), Failure::badURL,
       "parse \"" + server.base() + "/a\\tb/api/x\": invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    const ServerGetReply r = getJSON(*t.app, c.cfg, getOf("/api/x"), d.fn());
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.text(), c.text);
  }
  // None of the cases above reached the server.
  EXPECT_TRUE(server.seen().empty());

  Decoder d;
  // Nothing answers at this base, so the failure is transport: status stays 0 and text() is the
  // transport error itself.
  const ServerGetReply r = getJSON(*t.app, getConfigFor(test::closedLoopbackBase()), getOf("/api/x"), d.fn());
  EXPECT_EQ(r.failure, Failure::transport);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.text(), r.error);
  EXPECT_EQ(r.status, 0);
}

TEST(GetJSON, PollerLogLines) {
  auto reply = [](Failure f, long status, std::string error) {
    ServerGetReply r;
    r.failure = f;
    r.status = status;
    r.error = std::move(error);
    return r;
  };
  struct Case {
    ServerGetReply reply;
    std::string line;  // "" for none
  };
  // Each failure kind has its own wording, and the error is escaped onto one line, so a newline
  // becomes \n and a control byte becomes a \x escape.
  const std::vector<Case> cases = {
      {reply(Failure::none, 200, ""), ""},
      {reply(Failure::transport, 0, "connection refused\n"), "poll failed: connection refused\\n"},
      {reply(Failure::badURL, 0, "parse ..."), "poll failed: parse ..."},
      {reply(Failure::notConfigured, 0, ""), "poll failed: agent not configured"},
      {reply(Failure::status, 503, ""), "poll returned http 503"},
      {reply(Failure::body, 200, "bad\x01value"), "decoding decode failed: bad\\x01value"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    logGetFailure(c.reply, "poll", "decoding");
    const auto lines = log.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Drops the first 20 characters the logger puts before the message.
      EXPECT_EQ(lines[0].substr(20), c.line + "\n");
    }
  }
  test::LogCapture log;
  // With no third argument, a body failure uses the first argument as its lead.
  logGetFailure(reply(Failure::body, 200, "x"), "poll");
  EXPECT_EQ(log.sink->count(" poll decode failed: x"), 1) << "the same lead when no other is given";
}

}  // namespace
}  // namespace vt
