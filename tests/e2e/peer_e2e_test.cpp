// A technician's tool on the tray's network checks the tray and has the agent restarted, with
// the agent's API key; a caller without the key is turned away, and slow callers on the network
// do not keep the tool waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>

#include "e2e/harness.h"
#include "features/peer/peer_guards.h"
#include "support/loopback_callers.h"

namespace vt::e2e {
namespace {

// curl inside the tray's network: the status line, headers and body of the reply.
std::string peerCall(const Harness& h, const std::string& method, const std::string& path, bool sign,
                     int64_t ts) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20", "-X", method};
  if (sign) {
    const std::string t = std::to_string(ts);
    argv.insert(argv.end(),
                {"-H", "X-VT-Timestamp: " + t, "-H",
                 "X-VT-Signature: " + peerComputeHMAC("vt-standin-api-key", method + ":" + path + ":" + t)});
  }
  argv.push_back("http://127.0.0.1:48622" + path);
  std::string out;
  h.runInNetwork(argv, &out);
  return out;
}

Json bodyOf(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? Json() : Json::parse(reply.substr(at + 4), nullptr, false);
}

// A tray with peer recovery on, listening on every address with the stand-in agent's key.
class PeerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    HarnessOptions o;
    o.virtualDisplay = false;
    o.env = {{"VT_TRAY_PEER_RECOVERY", "1"}};
    harness.emplace(o);
    ASSERT_TRUE(harness->start()) << harness->diagnostics();
    ASSERT_TRUE(harness->waitForLog("[peer-recovery] listening on :48622 (HMAC)", 30s))
        << harness->diagnostics();
  }

  std::optional<Harness> harness;
};

TEST_F(PeerE2E, TechniciansToolChecksTheTrayAndRestartsTheAgent) {
  Harness& h = *harness;

  const int64_t ts = unixNow();
  const std::string health = peerCall(h, "GET", "/health", true, ts);
  ASSERT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health << h.diagnostics();
  Json hj = bodyOf(health);
  EXPECT_EQ(hj["ok"], true) << health;
  EXPECT_EQ(hj["service"], "vt-tray");
  EXPECT_EQ(hj["hostname"], "standin-mac");
  EXPECT_EQ(hj["tray_pid"], h.trayPid());
  EXPECT_EQ(hj["version"], "1.18.37");

  const std::string status = peerCall(h, "GET", "/status", true, ts);
  ASSERT_EQ(status.rfind("HTTP/1.1 200", 0), 0u) << status;
  EXPECT_TRUE(bodyOf(status)["agent_status"].is_object()) << status;

  const std::string unsigned_ = peerCall(h, "POST", "/restart-agent", false, ts);
  EXPECT_EQ(unsigned_.rfind("HTTP/1.1 401", 0), 0u) << unsigned_;
  EXPECT_TRUE(h.toolCalls("launchctl").empty());

  const std::string restart = peerCall(h, "POST", "/restart-agent", true, ts);
  ASSERT_EQ(restart.rfind("HTTP/1.1 200", 0), 0u) << restart << h.diagnostics();
  Json rj = bodyOf(restart);
  EXPECT_EQ(rj["restart_initiated"], true) << restart;
  EXPECT_EQ(rj["method"], "launchctl");
  const auto calls = h.toolCalls("launchctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], Json::array({"kickstart", "-k", "system/com.vantor.agent"}));
  EXPECT_TRUE(h.waitForLog("[peer-recovery] restart-agent requested by 127.0.0.1:"));

  // The same signed request again is a replay.
  const std::string replay = peerCall(h, "POST", "/restart-agent", true, ts);
  EXPECT_EQ(replay.rfind("HTTP/1.1 401", 0), 0u) << replay;
  EXPECT_EQ(h.toolCalls("launchctl").size(), 1u);
  h.stop();
}

TEST_F(PeerE2E, SlowCallersOnTheNetworkDoNotKeepTheTechnicianWaiting) {
  Harness& h = *harness;

  // 64 machines on the tray's network, each holding 8 connections that send a header byte now
  // and then and are reopened whenever the tray drops them.
  const std::string netns = "/proc/" + std::to_string(h.trayPid()) + "/ns/net";
  std::atomic<bool> inNetwork{false};
  test::SlowFlood flood({48622, 64, 8, std::chrono::milliseconds(250), [&] {
                           const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
                           inNetwork = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
                           if (fd >= 0) ::close(fd);
                         }});
  ASSERT_TRUE(flood.waitUntilInPlace());
  ASSERT_TRUE(inNetwork.load());
  EXPECT_GE(flood.held(), 64 * 4) << "the flood holds connections";

  const std::string health = peerCall(h, "GET", "/health", true, unixNow());
  ASSERT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health << h.diagnostics();
  EXPECT_EQ(bodyOf(health)["ok"], true) << health;
  h.stop();
}

// The README's shell block that signs a request for a technician's tool, as it stands.
std::string readmePeerExample() {
  std::ifstream in(VT_SOURCE_DIR "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = readme.find("```sh\n"); at != std::string::npos; at = readme.find("```sh\n", at + 1)) {
    const size_t begin = at + 6, end = readme.find("\n```\n", begin);
    if (end == std::string::npos) break;
    const std::string block = readme.substr(begin, end + 1 - begin);
    if (block.find("X-VT-Signature") != std::string::npos) return block;
  }
  return {};
}

// What the README promises a technician: its example, pasted with the Mac's address, with the key
// in the file it names, gets 200 and the tray's health from a tray started with peer recovery on.
TEST_F(PeerE2E, TheReadmeExampleGetsTheHealthReply) {
  Harness& h = *harness;
  std::string example = readmePeerExample();
  const std::string urlLine = "url=http://192.0.2.10:48622/health\n";
  const size_t url = example.find(urlLine);
  ASSERT_NE(url, std::string::npos) << "the README's example:\n" << example;
  example.replace(url, urlLine.size(), "url=http://127.0.0.1:48622/health\n");

  // The technician's home holds the key file the example reads: the stand-in agent's api_key.
  std::ofstream(h.workDir() + "/.vt-peer-key") << "vt-standin-api-key\n";
  std::string printed;
  const int rc = h.runInNetwork(
      {"timeout", "60", "bash", "-c", "export HOME='" + h.workDir() + "'\n" + example}, &printed);
  EXPECT_EQ(rc, 0) << printed;
  ASSERT_EQ(printed.rfind("200 {", 0), 0u) << printed << h.diagnostics();
  const Json reply = Json::parse(printed.substr(4), nullptr, false);
  EXPECT_EQ(reply["ok"], true) << printed;
  EXPECT_EQ(reply["service"], "vt-tray");
  EXPECT_EQ(reply["hostname"], "standin-mac");
  EXPECT_EQ(reply["tray_pid"], h.trayPid());
  EXPECT_EQ(reply["version"], "1.18.37");
  h.stop();
}

}  // namespace
}  // namespace vt::e2e
