/*
 * Tests postJSON, which reads config.json from the install directory, POSTs a JSON object of
 * string fields with the API key and host name headers, and decodes an object reply. It also tests
 * serverBaseURL, which trims every trailing slash. Each test writes its own config and scripts one
 * reply on a LoopbackServer, and every error must stay on one short line.
 */
#include "services/server_post.h"

#include <gtest/gtest.h>

#include "base/textfmt.h"
#include "support/fakes.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;

// Writes the three config fields as JSON text, the form postJSON reads from config.json.
std::string configFor(const std::string& url, const std::string& host = "mac-01",
                      const std::string& key = "k-1") {
  return json::Json({{"server_url", url}, {"api_key", key}, {"hostname", host}}).dump();
}

TEST(ServerBaseURL, EveryTrailingSlash) {
  EXPECT_EQ(serverBaseURL("https://s.example//"), "https://s.example");
  EXPECT_EQ(serverBaseURL("https://s.example/base/"), "https://s.example/base");
  EXPECT_EQ(serverBaseURL("https://s.example"), "https://s.example");
  // A URL made only of slashes trims to empty.
  EXPECT_EQ(serverBaseURL("///"), "");
}

TEST(PostJSON, RequestShape) {
  LoopbackServer server(LoopbackServer::reply(200, R"({"url":"https://x/t","n":2,"nested":{"a":[1,null]}})"));
  TestApp t;
  t.writeInstallFile("config.json", configFor(server.base() + "//"));
  PostReply r = postJSON(*t.app, "/api/agent/backup-now", {{"b", "2"}, {"a", "one \"quoted\""}});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.object["url"], "https://x/t");
  EXPECT_EQ(r.object["nested"]["a"][0], 1);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/agent/backup-now");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-API-Key"), "k-1");
  EXPECT_EQ(seen[0].header("X-Hostname"), "mac-01");
  // Compared as parsed JSON, so key order and escaping in the body do not matter; every value is
  // sent as a string.
  EXPECT_EQ(json::parse(seen[0].body), json::Json({{"a", "one \"quoted\""}, {"b", "2"}}));
}

// An empty host name does not make the agent unconfigured here: the header is still sent, empty,
// and no fields send {}.
TEST(PostJSON, EmptyHostNameIsStillSent) {
  LoopbackServer server(LoopbackServer::reply(200, "{}"));
  TestApp t;
  t.writeInstallFile("config.json", configFor(server.base(), ""));
  PostReply r = postJSON(*t.app, "/api/agent/ticket-token", {});
  ASSERT_TRUE(r.ok()) << r.error;
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].hasHeader("X-Hostname"));
  EXPECT_EQ(seen[0].header("X-Hostname"), "");
  EXPECT_EQ(seen[0].body, "{}");
}

TEST(PostJSON, Replies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // exact, or a prefix when it ends in "..."
    json::Json object;
  };
  // Only 2xx replies are decoded, null counts as an empty object and any other non-object fails.
  // Error bodies are trimmed, escaped onto one line and cut with an ellipsis: the 502 excerpt
  // keeps the 16 escaped bytes of its first line and tag plus 226 more before the "...". A body
  // over 1048576 bytes fails on size alone.
  const std::vector<Case> cases = {
      {"204 empty", 204, "", "bad json response: unexpected end of JSON input", json::Json::object()},
      {"200 null", 200, "null", "", json::Json::object()},
      {"409 message in blank lines", 409, "\n\n  deferral limit reached \n\n",
       "http 409: deferral limit reached", json::Json::object()},
      {"500 empty", 500, "", "http 500: ", json::Json::object()},
      {"200 array", 200, "[1,2]", "bad json response: ...", json::Json::object()},
      {"200 not JSON", 200, "<html>", "bad json response: ...", json::Json::object()},
      {"200 number out of range", 200, "[1e400]", "bad json response: ...", json::Json::object()},
      {"201 object", 201, R"({"status":"queued"})", "", json::Json({{"status", "queued"}})},
      {"302 redirect not followed", 302, "", "http 302: ", json::Json::object()},
      {"502 page: a short one-line excerpt", 502, "<html>\r\n<body>" + std::string(5000, 'p'),
       "http 502: <html>\\r\\n<body>" + std::string(226, 'p') + "...", json::Json::object()},
      {"200 object beyond the cap", 200, "{\"pad\":\"" + std::string(2 << 20, 'p') + "\"}",
       "bad json response: reply larger than 1048576 bytes", json::Json::object()},
      // The decoder quotes the token it stopped at: here nearly the whole body.
      {"200 unterminated string", 200, "{\"remaining_defers\":\"" + std::string(400 << 10, 'q'),
       "bad json response: ...", json::Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(LoopbackServer::reply(c.status, c.body));
    TestApp t;
    t.writeInstallFile("config.json", configFor(server.base()));
    PostReply r = postJSON(*t.app, "/api/x", {{"k", "v"}});
    if (hasSuffix(c.error, "...")) {
      EXPECT_TRUE(hasPrefix(r.error, c.error.substr(0, c.error.size() - 3))) << r.error;
      EXPECT_GT(r.error.size(), c.error.size() - 3) << "the decoder's message follows";
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(r.object, c.object);
    // This holds for every case, including the 400 KB unterminated string whose decoder message
    // would quote nearly the whole body.
    EXPECT_LE(r.error.size(), 300u) << "a short excerpt of what came from outside";
    EXPECT_EQ(r.error.find_first_of("\r\n"), std::string::npos) << "on one line";
  }
}

TEST(PostJSON, NotConfiguredSendsNothing) {
  LoopbackServer server(LoopbackServer::reply(200, "{}"));
  for (const std::string& cfg :
       {configFor("", "h", "k"), configFor(server.base(), "h", ""), std::string("{}")}) {
    TestApp t;
    t.writeInstallFile("config.json", cfg);
    PostReply r = postJSON(*t.app, "/api/x", {});
    // A missing server_url or api_key, or an empty config, fails before any request.
    EXPECT_EQ(r.error, "agent not configured (missing server_url or api_key)");
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(PostJSON, TransportFailure) {
  TestApp t;
  t.writeInstallFile("config.json",
                     configFor("http://127.0.0.1:" + std::to_string(test::closedLoopbackPort())));
  PostReply r = postJSON(*t.app, "/api/x", {});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(hasPrefix(r.error, "http ")) << r.error;
  EXPECT_FALSE(hasPrefix(r.error, "bad json")) << r.error;
}

}  // namespace
}  // namespace vt
