/*
 * Tests the RMM menu actions: backup now, the software catalogue, Fix Remote Access with its
 * helper-file checks, and opening the dashboard. Each case starts a LoopbackServer with a canned
 * reply and points a fresh TestApp at it, through config.json or the agent endpoint. It then calls
 * the action once and checks both the request the server saw and what reached the user as notices
 * or open arguments. The helper-file table builds real files and a symlink in the install
 * directory, so its path checks run against the filesystem.
 */
#include "features/selfservice/rmm_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "selfservice_fixture.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The rows show that queued_offline has its own text, and any other 200 JSON object, including one
// with no status or a non-text status, reads as queued. A non-JSON 2xx and an error status each
// give a failure notice carrying the reason.
TEST(BackupNow, Replies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"queued offline", 200, R"({"status":"queued_offline"})",
       "Backup queued (will run when the agent reconnects)."},
      {"queued", 200, R"({"status":"queued"})", "Backup queued. You'll see progress on the dashboard."},
      {"no status", 200, "{}", "Backup queued. You'll see progress on the dashboard."},
      {"status not a text", 200, R"({"status":1})", "Backup queued. You'll see progress on the dashboard."},
      {"2xx that is not JSON", 200, "<html>ok</html>", "Backup request failed: bad json response: ..."},
      {"server error", 503, "down", "Backup request failed: http 503: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(LoopbackServer::reply(c.status, c.body));
    TestApp t;
    // The server URL ends in a slash, yet the path checked below has a single slash, so joining
    // the two must not double it.
    t.writeInstallFile("config.json", test::configFor(server.base() + "/"));
    doBackupNow(*t.app);
    auto n = test::notices(t);
    ASSERT_EQ(n.size(), 1u);
    // A notice ending in ... is matched by its prefix, since the parser's error text after it is
    // not fixed here.
    if (c.notice.ends_with("...")) {
      EXPECT_THAT(n[0], ::testing::HasSubstr(c.notice.substr(0, c.notice.size() - 3)));
    } else {
      EXPECT_EQ(n[0], test::notice("Vantor Agent", c.notice));
    }
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].path, "/api/agent/backup-now");
    // The body carries only the hostname, which configFor defaults to mac-01.
    EXPECT_EQ(json::parse(server.seen()[0].body), json::Json({{"hostname", "mac-01"}}));
  }
}

// The rows show that an empty hostname gives a not-configured notice, a reply without url gives
// its own notice, and an error status gives the status and body. Only a url is opened, with no
// notice.
TEST(InstallSoftware, OpensTheCatalogueOrSaysWhy) {
  struct Case {
    const char* name;
    std::string host;
    int status;
    std::string body;
    std::string notice;  // empty: none
    std::string opens;
  };
  const std::vector<Case> cases = {
      {"opened without a notice", "mac-01", 200, R"({"url":"https://s.example/catalog?t=1"})", "",
       "https://s.example/catalog?t=1"},
      {"no host", "", 200, "{}", "Agent not configured yet — try again in a minute.", ""},
      {"no url", "mac-01", 200, "{}", "Server did not return a catalog URL.", ""},
      {"failed", "mac-01", 401, "no", "Could not load catalog: http 401: no", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(LoopbackServer::reply(c.status, c.body));
    TestApp t;
    t.writeInstallFile("config.json", test::configFor(server.base(), c.host));
    doInstallApp(*t.app);
    if (c.notice.empty()) {
      EXPECT_THAT(test::notices(t), IsEmpty());
    } else {
      EXPECT_THAT(test::notices(t), ElementsAre(test::notice("Vantor Agent", c.notice)));
    }
    if (c.opens.empty()) {
      EXPECT_THAT(test::opened(t), IsEmpty());
    } else {
      EXPECT_THAT(test::opened(t), ElementsAre(ElementsAre(c.opens)));
    }
  }
}

// "{dir}" stands for the agent's install directory, "{out}" for a file outside it, "{up}" for
// the way from the install directory to that file through "..".
std::string fill(std::string s, const std::string& dir, const std::string& out) {
  // Takes out from the index where dir's last component begins, assuming both temp directories
  // share one parent. For example dir /tmp/x and out /tmp/y/elsewhere.txt give index 5, so up
  // becomes ../y/elsewhere.txt.
  const std::string up = "../" + out.substr(dir.find_last_of('/') + 1);
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{dir}", dir}, {"{out}", out}, {"{up}", up}}) {
    // Each key is replaced at every occurrence before the next key is tried.
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

// The rows show that the HELPER_FILE line may follow other lines, its value is trimmed and the
// first such line wins. A reply with no such line becomes the notice. A program, an outside path,
// a symlink leading outside, a .. climb, a missing file and an option-like value all give the same
// refusal.
TEST(FixRemoteAccess, HelperFileTable) {
  const std::string refused =
      "Fix Remote Access: the agent named a helper file that cannot be opened safely.";
  struct Case {
    const char* name;
    std::string reply;
    std::string opens;   // empty: nothing opened
    std::string notice;  // empty: none
  };
  const std::vector<Case> cases = {
      {"second line, blanks trimmed", "Checked.\nHELPER_FILE=   {dir}/logs/helper.txt  \n",
       "{dir}/logs/helper.txt", ""},
      {"first of two", "HELPER_FILE={dir}/logs/helper.txt\nHELPER_FILE={dir}/logs/other.txt",
       "{dir}/logs/helper.txt", ""},
      {"no helper line: the reply is the notice", "Permissions are fine", "", "Permissions are fine"},
      {"a program is not opened", "HELPER_FILE={dir}/logs/helper.command", "", refused},
      {"outside the agent's folder", "HELPER_FILE={out}", "", refused},
      {"a link leading outside", "HELPER_FILE={dir}/logs/link.txt", "", refused},
      {"climbing out with ..", "HELPER_FILE={dir}/logs/../{up}", "", refused},
      {"missing", "HELPER_FILE={dir}/logs/gone.txt", "", refused},
      {"an option", "HELPER_FILE=-a Terminal", "", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate temp directory, so {out} lies outside the install directory.
    test::TempDir elsewhere;
    const std::string out = elsewhere.write("elsewhere.txt", "x");
    TestApp t;
    const std::string dir = t.install.path();
    t.install.write("logs/helper.txt", "granted\n");
    t.install.write("logs/other.txt", "granted\n");
    t.install.write("logs/helper.command", "#!/bin/sh\n");
    // The link sits inside logs but resolves to the outside file, so only a check on the resolved
    // path refuses it.
    ASSERT_EQ(::symlink(out.c_str(), (dir + "/logs/link.txt").c_str()), 0);
    LoopbackServer replying(LoopbackServer::reply(200, fill(c.reply, dir, out), "text/plain"));
    // Set after construction, redirecting the agent base to this server.
    t.app->endpoints.agentBase = replying.base();
    doFixRemoteAccess(*t.app);
    ASSERT_EQ(replying.seen().size(), 1u);
    EXPECT_EQ(json::parse(replying.seen()[0].body), json::Json({{"cmd", "__RUSTDESK_HELPER__TRAY"}}));
    if (c.opens.empty()) {
      EXPECT_THAT(test::opened(t), IsEmpty());
    } else {
      EXPECT_THAT(test::opened(t), ElementsAre(ElementsAre(fill(c.opens, dir, out))));
    }
    if (c.notice.empty()) {
      EXPECT_THAT(test::notices(t), IsEmpty());
    } else {
      EXPECT_THAT(test::notices(t), ElementsAre(test::notice("Vantor Agent", c.notice)));
    }
  }
}

// With no agent, the failure notice names the default address. A reply of only whitespace yields
// neither a notice nor an open.
TEST(FixRemoteAccess, AgentFailureAndEmptyReply) {
  {
    TestApp t;  // the agent refuses connections
    doFixRemoteAccess(*t.app);
    EXPECT_THAT(test::notices(t),
                ElementsAre(test::notice(
                    "Vantor Agent", "Fix Remote Access failed: agent not responding on localhost:48620")));
  }
  {
    LoopbackServer agent(LoopbackServer::reply(200, "  \n", "text/plain"));
    TestApp t({}, Endpoints{agent.base()});
    doFixRemoteAccess(*t.app);
    EXPECT_THAT(test::notices(t), IsEmpty());
    EXPECT_THAT(test::opened(t), IsEmpty());
  }
}

// A configured URL is opened unchanged, an empty one falls back to the default, and a value that
// is not a web address is refused with one notice and nothing opened.
TEST(OpenDashboard, ServerURLOrTheDefault) {
  struct Case {
    const char* name;
    std::string serverURL;
    std::string opens;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"as configured", "https://rmm.example.com/base/", "https://rmm.example.com/base/"},
      {"none configured", "", "https://rmm.vantor.com/"},
      {"not a web address", "-a Terminal", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    t.writeInstallFile("config.json", test::configFor(c.serverURL));
    openDashboard(*t.app);
    if (c.opens.empty()) {
      EXPECT_THAT(test::opened(t), IsEmpty());
      EXPECT_EQ(test::notices(t).size(), 1u);
    } else {
      EXPECT_THAT(test::opened(t), ElementsAre(ElementsAre(c.opens)));
      EXPECT_THAT(test::notices(t), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace vt
