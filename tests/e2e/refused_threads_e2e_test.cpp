// The real tray under Xvfb on a machine that has no thread to spare while the tray starts: for
// its first seconds no thread but the GUI thread may start one (a preloaded library refuses them
// with EAGAIN, as a thread limit does), so every loop the ready sequence starts is refused. Once
// the system allows threads again, the loops run: the status refreshes go on and the built-in
// menu answers a click.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

const std::string kThreadRefuser = VT_BINARY_DIR "/tests/helpers/libvt-thread-refuser.so";

TEST(RefusedThreadsE2E, LoopsRefusedWhileTheTrayStartsRunOnceThreadsComeBack) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir gate;
  const std::string refusing = gate.write("refusing", "");
  HarnessOptions opt = withoutOpenTickets();
  opt.env["LD_PRELOAD"] = kThreadRefuser;
  opt.env["VT_TEST_REFUSE_THREADS_WHILE"] = refusing;
  // The address checker wants its runtime loaded first; the refuser only passes calls on to it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  opt.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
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

}  // namespace
}  // namespace vt::e2e
