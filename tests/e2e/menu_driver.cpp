#include "e2e/menu_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/textfmt.h"

namespace vt::e2e {
namespace {

bool onPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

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

std::string menuSkipReason() {
  if (auto why = Harness::unavailableReason(); !why.empty()) return why;
  if (!onPath("xdotool") || !onPath("nsenter")) return "xdotool or nsenter missing";
  return {};
}

HarnessOptions answeringPassword(const std::string& answer) {
  HarnessOptions o;
  Json reply = {{"match", "with hidden answer"}, {"stdout", "button returned:OK, text returned:" + answer}};
  o.replies = Json{{"osascript", Json::array({reply})}};
  return o;
}

void startForMenus(Harness& h) {
  std::string err;
  ASSERT_TRUE(h.start(&err)) << err;
  if (!h.usesVirtualDisplay()) GTEST_SKIP() << "menus need the virtual display";
  ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("agent", "/tray-health").empty(); }, 30s))
      << h.diagnostics();
}

Desktop::Desktop(const Harness& h)
    : xdo_("nsenter --net=/proc/" + std::to_string(h.trayPid()) + "/ns/net env DISPLAY=" + h.display() +
           " xdotool ") {}

std::string Desktop::run(const std::string& args) const { return capture(xdo_ + args + " 2>/dev/null"); }

size_t Desktop::visibleTrayWindows() const {
  std::string out = run("search --onlyvisible --classname vt-tray");
  return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
}

bool Desktop::openMenu() const {
  std::string ids = trimSpace(run("search --classname vt-tray"));
  if (ids.empty()) return false;
  const std::string icon = ids.substr(ids.rfind('\n') == std::string::npos ? 0 : ids.rfind('\n') + 1);
  const size_t before = visibleTrayWindows();
  run("mousemove --window " + icon + " 11 11 click 1");
  return Harness::waitFor([&] { return visibleTrayWindows() > before; }, 5s);
}

bool Desktop::menuClosed() const {
  return Harness::waitFor([&] { return visibleTrayWindows() == 1; }, 5s);
}

bool Desktop::clickAdminItem() const {
  if (!openMenu()) return false;
  keys("Down Return");
  return true;
}

void Desktop::keys(const std::string& keys) const { run("key --delay 120 " + keys); }

}  // namespace vt::e2e
