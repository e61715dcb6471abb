// The real tray with a proxy in its environment, as a managed Mac may have: every request to the
// agent on this machine goes straight to it, so the local-control token never reaches the proxy.
// The stand-in's management server plays the proxy and logs whatever reaches it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/textfmt.h"
#include "e2e/harness.h"

namespace vt::e2e {
namespace {

TEST(ProxyE2E, AgentRequestsBypassTheProxyOfTheEnvironment) {
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  HarnessOptions o;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(Harness::serverPort);
  o.env = {{"http_proxy", proxy}, {"https_proxy", proxy}, {"all_proxy", proxy}, {"ALL_PROXY", proxy}};
  Harness h(o);
  ASSERT_TRUE(h.start()) << h.diagnostics();

  // The first status refresh reports the tray's health to the agent, token and all.
  ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("agent", "/tray-health").empty(); }, 30s))
      << h.diagnostics();
  const std::string token = trimSpace(h.installFile("local-control.token"));
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(h.requests("agent", "/tray-health").front().header("X-VT-Local-Token"), token);

  for (const auto& r : h.requests()) {
    if (r.server != "server") continue;
    EXPECT_THAT(r.path, ::testing::Not(::testing::HasSubstr(std::to_string(Harness::agentPort))))
        << "an agent request went through the proxy";
    EXPECT_NE(r.header("X-VT-Local-Token"), token) << "the token reached the proxy: " << r.path;
  }
  h.stop();
}

}  // namespace
}  // namespace vt::e2e
