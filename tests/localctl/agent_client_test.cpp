#include "localctl/agent_client.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/fileutil.h"
#include "localctl/install_dir.h"
#include "localctl/logs.h"
#include "support/fakes.h"

namespace localctl {
namespace {

using vt::test::TempDir;

// Headers compare without case; counting them also shows that a value was replaced, not added.
std::vector<std::string> headerValues(const vt::HttpRequest& req, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : req.headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

// A host whose environment is a table and whose lookups are recorded.
struct FakeHost {
  std::map<std::string, std::string> vars;
  std::vector<std::string> lookups;
  std::string root;
  Host host() {
    Host h;
    h.root = root;
    h.env = [this](const std::string& name) {
      lookups.push_back(name);
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    return h;
  }
};

TEST(DefaultInstallDir, Candidates) {
  struct Case {
    const char* name;
    std::string env;
    std::vector<std::string> files;  // below the fake root
    std::vector<std::string> dirs;
    std::string want;  // below the fake root unless env is set
  };
  const std::vector<Case> cases = {
      {"env kept unchanged with its leading blank", " /srv/agent", {}, {}, " /srv/agent"},
      {"env wins over files", "/x", {"opt/vantor/status.json"}, {}, "/x"},
      {"current install", "", {"opt/vantor/status.json", "opt/qmr/status.json"}, {}, "/opt/vantor"},
      {"status.json a directory: legacy",
       "",
       {"opt/qmr/status.json"},
       {"opt/vantor/status.json"},
       "/opt/qmr"},
      {"neither: current", "", {}, {}, "/opt/vantor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& f : c.files) root.write(f, "{}");
    for (const auto& d : c.dirs) root.write(d + "/x", "");
    FakeHost fh;
    fh.root = root.path();
    if (!c.env.empty()) fh.vars["VT_INSTALL_DIR"] = c.env;
    const std::string want = c.env.empty() ? root.path() + c.want : c.want;
    EXPECT_EQ(DefaultInstallDir(fh.host()), want);
  }
}

TEST(LocalToken, PathAndTrimming) {
  TempDir dir;
  FakeHost fh;
  fh.vars["VT_INSTALL_DIR"] = dir.path();
  EXPECT_EQ(LocalTokenPath("/a//b/", fh.host()), "/a/b/local-control.token");
  EXPECT_EQ(LocalTokenPath("", fh.host()), dir.path() + "/local-control.token");

  EXPECT_EQ(ReadLocalToken(dir.path(), fh.host()), "") << "missing file is no error";
  dir.write("local-control.token", " \tsecret-1\r\n");
  EXPECT_EQ(ReadLocalToken("", fh.host()), "secret-1");
  // The token is a short secret: a file past its cap is unreadable, which sends no token at all.
  dir.write("local-control.token", "secret-2" + std::string(vt::kTokenFileMaxBytes, ' '));
  EXPECT_EQ(ReadLocalToken("", fh.host()), "");
  dir.write("local-control.token", "secret-3" + std::string(vt::kTokenFileMaxBytes - 8, ' '));
  EXPECT_EQ(ReadLocalToken("", fh.host()), "secret-3");
}

struct AuthCase {
  const char* name;
  std::string url;
  std::optional<std::string> tokenFile;  // nullopt: no file
  std::string want;                      // empty: no header
  bool tokenLookedUp;
};

TEST(AuthorizeAgentRequest, OnlyTheAgentsAddressGetsTheToken) {
  const std::vector<AuthCase> cases = {
      {"token with line break", "http://127.0.0.1:48620/run-command", "tok-123\n", "tok-123", true},
      {"no token file", "http://127.0.0.1:48620/run-command", std::nullopt, "", true},
      {"empty token file", "http://127.0.0.1:48620/x", "", "", true},
      {"blank token file", "http://127.0.0.1:48620/x", " \n\t\n", "", true},
      {"host name localhost", "http://localhost:48620/run-command", "tok", "", false},
      {"other port", "http://127.0.0.1:48621/run-command", "tok", "", false},
      {"other loopback address", "http://127.0.0.2:48620/x", "tok", "", false},
      {"no port", "http://127.0.0.1/x", "tok", "", false},
      {"server", "https://mgmt.example.com/api", "tok", "", false},
      {"user info is not the host", "http://127.0.0.1:48620@evil.example:48620/x", "tok", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.tokenFile) dir.write("local-control.token", *c.tokenFile);
    FakeHost fh;
    fh.vars["VT_INSTALL_DIR"] = dir.path();
    AgentAccess access;
    access.host = fh.host();
    vt::HttpRequest req;
    req.url = c.url;
    AuthorizeAgentRequest(req, access);
    auto values = headerValues(req, "X-VT-Local-Token");
    if (c.want.empty()) {
      EXPECT_TRUE(values.empty());
    } else {
      ASSERT_EQ(values.size(), 1u);
      EXPECT_EQ(values[0], c.want);
    }
    bool looked = std::find(fh.lookups.begin(), fh.lookups.end(), "VT_INSTALL_DIR") != fh.lookups.end();
    EXPECT_EQ(looked, c.tokenLookedUp) << "the token file is read only for the agent's address";
  }
}

TEST(AuthorizeAgentRequest, ReplacesAnOldValueAndReadsAfreshEachTime) {
  TempDir dir;
  dir.write("local-control.token", "first");
  AgentAccess access;
  access.tokenDir = dir.path();
  vt::HttpRequest req;
  req.url = "http://127.0.0.1:48620/x";
  req.setHeader("x-vt-local-token", "stale");
  AuthorizeAgentRequest(req, access);
  ASSERT_EQ(headerValues(req, "X-VT-Local-Token"), std::vector<std::string>{"first"});

  dir.write("local-control.token", "rotated");
  AuthorizeAgentRequest(req, access);
  EXPECT_EQ(headerValues(req, "X-VT-Local-Token"), std::vector<std::string>{"rotated"});

  vt::HttpRequest empty;
  AuthorizeAgentRequest(empty, access);
  EXPECT_TRUE(empty.headers.empty());
}

TEST(AuthorizeAgentRequest, InjectedAgentAddress) {
  TempDir dir;
  dir.write("local-control.token", "tok");
  AgentAccess access;
  access.base = "http://127.0.0.1:39999";
  access.tokenDir = dir.path();
  vt::HttpRequest to;
  to.url = "http://127.0.0.1:39999/status";
  AuthorizeAgentRequest(to, access);
  EXPECT_EQ(headerValues(to, "X-VT-Local-Token"), std::vector<std::string>{"tok"});
  vt::HttpRequest other;
  other.url = "http://127.0.0.1:48620/status";
  AuthorizeAgentRequest(other, access);
  EXPECT_TRUE(headerValues(other, "X-VT-Local-Token").empty());
}

TEST(NewAgentRequest, ContentTypeAndToken) {
  TempDir dir;
  dir.write("local-control.token", "tok\n");
  AgentAccess access;
  access.tokenDir = dir.path();
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> body;
    bool json;
  };
  const std::vector<Case> cases = {
      {"GET without body", "GET", "/status", std::nullopt, false},
      {"lower-case post without body", "post", "/run-command", std::nullopt, false},
      {"POST without body", "POST", "/netbird-repair", std::nullopt, true},
      {"GET with a body", "GET", "/x", std::string("{}"), true},
      {"POST with empty body", "POST", "/x", std::string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRequest r = NewAgentRequest(c.method, c.path, c.body, access);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.request.method, c.method);
    EXPECT_EQ(r.request.url, "http://127.0.0.1:48620" + c.path);
    EXPECT_EQ(r.request.hasBody, c.body.has_value());
    EXPECT_EQ(r.request.body, c.body.value_or(""));
    EXPECT_EQ(r.request.timeout.count(), 0) << "the sender picks the time-out";
    auto ct = headerValues(r.request, "Content-Type");
    EXPECT_EQ(ct, c.json ? std::vector<std::string>{"application/json"} : std::vector<std::string>{});
    EXPECT_EQ(headerValues(r.request, "X-VT-Local-Token"), std::vector<std::string>{"tok"});
  }
}

TEST(NewAgentRequest, InvalidMethodOrURL) {
  struct Case {
    const char* name;
    std::string method, path, errPart;
  };
  const std::vector<Case> cases = {
      {"blank in method", "GET X", "/status", "invalid method"},
      {"empty method", "", "/status", "invalid method"},
      {"control character", "POST", "/run\ncommand", "invalid control character"},
      {"path glued to the port", "GET", "x/status", "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRequest r = NewAgentRequest(c.method, c.path);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(c.errPart), std::string::npos) << r.error;
  }
}

TEST(TrayLogPath, HomeOrInstallDir) {
  EXPECT_EQ(TrayLogPath("/opt/vantor", ""), "/opt/vantor/logs/tray.log");
  EXPECT_EQ(TrayLogPath("/opt/vantor", "/Users/ann"), "/Users/ann/.vt-agent/tray.log");
}

}  // namespace
}  // namespace localctl
