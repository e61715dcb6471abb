// The real tray under Xvfb: the admin item asks for the maintenance password through the stand-in
// osascript, the stand-in agent's password unlocks Diagnostics, and one of its entries reaches the
// agent; a second click relocks. A wrong password unlocks nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/textfmt.h"
#include "e2e/harness.h"

namespace vt::e2e {
namespace {

using ::testing::HasSubstr;

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool onPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// xdotool on the harness's display, inside its network namespace (where the X socket lives).
class Desktop {
 public:
  explicit Desktop(const Harness& h)
      : xdo_("nsenter --net=/proc/" + std::to_string(h.trayPid()) + "/ns/net env DISPLAY=" + h.display() +
             " xdotool ") {}

  std::string run(const std::string& args) const { return capture(xdo_ + args + " 2>/dev/null"); }
  size_t visibleTrayWindows() const {
    std::string out = run("search --onlyvisible --classname vt-tray");
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  bool openMenu() const {
    std::string ids = trimSpace(run("search --classname vt-tray"));
    if (ids.empty()) return false;
    const std::string icon = ids.substr(ids.rfind('\n') == std::string::npos ? 0 : ids.rfind('\n') + 1);
    const size_t before = visibleTrayWindows();
    run("mousemove --window " + icon + " 11 11 click 1");
    return Harness::waitFor([&] { return visibleTrayWindows() > before; }, 5s);
  }
  bool menuClosed() const {
    return Harness::waitFor([&] { return visibleTrayWindows() == 1; }, 5s);
  }
  void keys(const std::string& keys) const { run("key --delay 120 " + keys); }

 private:
  std::string xdo_;
};

bool notified(const Harness& h, const std::string& text) {
  for (const auto& call : h.toolCalls("osascript")) {
    const std::string args = call["args"].dump();
    if (args.find("display notification") != std::string::npos && args.find(text) != std::string::npos)
      return true;
  }
  return false;
}

// Starts the tray with the password dialog answered by answer; false (with a skip) when this
// machine cannot drive the menus.
struct Session {
  explicit Session(const std::string& answer)
      : h([&] {
          HarnessOptions o;
          Json reply = {{"match", "with hidden answer"},
                        {"stdout", "button returned:OK, text returned:" + answer}};
          o.replies = Json{{"osascript", Json::array({reply})}};
          return o;
        }()) {}
  Harness h;
};

std::string skipReason() {
  if (auto why = Harness::unavailableReason(); !why.empty()) return why;
  if (!onPath("xdotool") || !onPath("nsenter")) return "xdotool or nsenter missing";
  return {};
}

TEST(AdminE2E, UnlockRunsADiagnosticsEntryThenRelocks) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  Session s("vantor-admin");
  Harness& h = s.h;
  std::string err;
  ASSERT_TRUE(h.start(&err)) << err;
  if (!h.usesVirtualDisplay()) GTEST_SKIP() << "menus need the virtual display";
  ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("agent", "/tray-health").empty(); }, 30s))
      << h.diagnostics();

  Desktop desk(h);
  ASSERT_TRUE(desk.openMenu()) << h.diagnostics();
  desk.keys("Down Return");  // the admin item is the first entry
  ASSERT_TRUE(h.waitForLog("Admin unlocked until", 10s)) << h.diagnostics();
  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "Admin mode unlocked for 5m0s."); }, 5s))
      << h.diagnostics();
  // The dialog asked with a hidden answer, and the password never reached the log.
  bool asked = false;
  for (const auto& call : h.toolCalls("osascript"))
    if (call["args"].dump().find("Enter maintenance password:") != std::string::npos) asked = true;
  EXPECT_TRUE(asked);
  EXPECT_THAT(h.trayLog(), ::testing::Not(HasSubstr("vantor-admin")));

  // Diagnostics shows now; "Re-apply Policies" is the entry above Create Support Bundle.
  ASSERT_TRUE(desk.menuClosed());
  ASSERT_TRUE(desk.openMenu()) << h.diagnostics();
  desk.keys("Up Up Up Right");
  desk.keys("Up Up Return");
  ASSERT_TRUE(Harness::waitFor(
      [&] {
        for (const auto& r : h.requests("agent", "/run-command"))
          if (r.body.find("__APPLY_POLICIES__") != std::string::npos) return true;
        return false;
      },
      10s))
      << h.diagnostics();

  // A second click on the admin item locks again at once, without a dialog.
  const size_t dialogs = h.toolCalls("osascript").size();
  ASSERT_TRUE(desk.menuClosed());
  ASSERT_TRUE(desk.openMenu()) << h.diagnostics();
  desk.keys("Down Return");
  ASSERT_TRUE(h.waitForLog("Admin manually relocked", 10s)) << h.diagnostics();
  for (size_t i = dialogs; i < h.toolCalls("osascript").size(); ++i)
    EXPECT_THAT(h.toolCalls("osascript")[i]["args"].dump(), ::testing::Not(HasSubstr("display dialog")));
}

TEST(AdminE2E, WrongPasswordUnlocksNothing) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  Session s("not-the-password");
  Harness& h = s.h;
  std::string err;
  ASSERT_TRUE(h.start(&err)) << err;
  if (!h.usesVirtualDisplay()) GTEST_SKIP() << "menus need the virtual display";
  ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("agent", "/tray-health").empty(); }, 30s))
      << h.diagnostics();

  Desktop desk(h);
  ASSERT_TRUE(desk.openMenu()) << h.diagnostics();
  desk.keys("Down Return");
  ASSERT_TRUE(h.waitForLog("Admin unlock failed — password mismatch", 10s)) << h.diagnostics();
  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "Incorrect password."); }, 5s)) << h.diagnostics();
  EXPECT_THAT(h.trayLog(), ::testing::Not(HasSubstr("Admin unlocked until")));
  EXPECT_THAT(h.trayLog(), ::testing::Not(HasSubstr("not-the-password")));
}

}  // namespace
}  // namespace vt::e2e
