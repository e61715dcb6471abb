// The real tray under Xvfb on a machine that has no thread to spare while the tray starts: for
// its first seconds no thread but the GUI thread may start one (a preloaded library refuses them
// with EAGAIN, as a thread limit does), so every loop the ready sequence starts is refused. Once
// the system allows threads again, the loops run: the status refreshes go on and the built-in
// menu answers a click. The same holds for the peer recovery server when the system refuses the
// threads of the server itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "e2e/menu_driver.h"
#include "features/peer/peer_guards.h"

namespace vt::e2e {
namespace {

const std::string kThreadRefuser = VT_BINARY_DIR "/tests/helpers/libvt-thread-refuser.so";

// The environment that preloads the refuser: threads started by a thread of generation from
// (or later) are refused while the file refusing exists.
std::map<std::string, std::string> refusingEnv(const std::string& refusing, int from) {
  std::map<std::string, std::string> env = {{"LD_PRELOAD", kThreadRefuser},
                                            {"VT_TEST_REFUSE_THREADS_WHILE", refusing},
                                            {"VT_TEST_REFUSE_THREADS_FROM", std::to_string(from)}};
  // The address checker wants its runtime loaded first; the refuser only passes calls on to it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
  return env;
}

TEST(RefusedThreadsE2E, LoopsRefusedWhileTheTrayStartsRunOnceThreadsComeBack) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir gate;
  const std::string refusing = gate.write("refusing", "");
  HarnessOptions opt = withoutOpenTickets();
  opt.env.merge(refusingEnv(refusing, 1));
  Harness h(opt);
  std::string err;
  ASSERT_TRUE(h.start(&err)) << err;
  if (!h.usesVirtualDisplay()) GTEST_SKIP() << "menus need the virtual display";

  ASSERT_TRUE(h.waitForLog("background task not started: Resource temporarily unavailable", 30s))
      << h.diagnostics();
  ASSERT_EQ(::unlink(refusing.c_str()), 0);
  ASSERT_TRUE(h.waitForLog("background tasks start again (", 10s)) << h.diagnostics();
  // The refresh loop ticks: each tick ends with a health report.
  EXPECT_TRUE(h.waitForRefreshes(2)) << h.diagnostics();

  Desktop desk(h);
  ASSERT_TRUE(desk.choose({"VPN", "Copy VPN IP"})) << h.diagnostics();
  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "100.92.14.7 copied to clipboard."); }, 10s))
      << h.diagnostics();
  EXPECT_EQ(h.toolCalls("pbcopy").size(), 1u);
}

// A technician's signed GET /health to the tray's peer recovery server, from inside the tray's
// network: the reply's status line, headers and body, or nothing when no server answers.
std::string signedHealth(const Harness& h) {
  const std::string ts = std::to_string(unixNow());
  std::string out;
  h.runInNetwork({"curl", "-s", "-i", "--max-time", "20", "-H", "X-VT-Timestamp: " + ts, "-H",
                  "X-VT-Signature: " + peerComputeHMAC("vt-standin-api-key", "GET:/health:" + ts),
                  "http://127.0.0.1:48622/health"},
                 &out);
  return out;
}

// The peer recovery server is switched on, but while the tray starts the system has no thread to
// spare for the server's own threads: the server is tried again until it listens, and then
// answers the technician's tool.
TEST(RefusedThreadsE2E, PeerServerRefusedItsThreadsAnswersOnceThreadsComeBack) {
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir gate;
  const std::string refusing = gate.write("refusing", "");
  HarnessOptions opt;
  opt.virtualDisplay = false;
  // The ready sequence still starts its loops; what they start in turn is refused.
  opt.env = refusingEnv(refusing, 2);
  opt.env["VT_TRAY_PEER_RECOVERY"] = "1";
  Harness h(opt);
  ASSERT_TRUE(h.start()) << h.diagnostics();

  ASSERT_TRUE(h.waitForLog(
      "[peer-recovery] listen :48622 failed: Resource temporarily unavailable (tried again every 1000 ms)",
      30s))
      << h.diagnostics();
  EXPECT_EQ(signedHealth(h), "") << "nothing answers while the server has no threads";
  ASSERT_EQ(::unlink(refusing.c_str()), 0);
  ASSERT_TRUE(h.waitForLog("[peer-recovery] listening on :48622 (HMAC)", 10s)) << h.diagnostics();
  const std::string health = signedHealth(h);
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health << h.diagnostics();
  EXPECT_NE(health.find("\"service\":\"vt-tray\""), std::string::npos) << health;
}

}  // namespace
}  // namespace vt::e2e
