#include "e2e/menu_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace vt::e2e {
namespace {

bool onPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

std::string menuSkipReason() {
  if (auto why = Harness::unavailableReason(); !why.empty()) return why;
  for (const char* program : {"xdotool", "xprop", "nsenter"})
    if (!onPath(program)) return std::string(program) + " is missing";
  return {};
}

HarnessOptions answeringPassword(const std::string& answer) {
  HarnessOptions o;
  Json reply = {{"match", "with hidden answer"}, {"stdout", "button returned:OK, text returned:" + answer}};
  o.replies = Json{{"osascript", Json::array({reply})}};
  return o;
}

HarnessOptions withoutOpenTickets() {
  HarnessOptions o;
  o.script = {{"server_state",
               {{"tickets_summary", {{"enabled", true}, {"open_count", 0}, {"tickets", Json::array()}}}}}};
  return o;
}

bool notified(const Harness& h, const std::string& text) {
  for (const auto& call : h.toolCalls("osascript")) {
    const std::string args = call["args"].dump();
    if (args.find("display notification") != std::string::npos && args.find(text) != std::string::npos)
      return true;
  }
  return false;
}

bool opened(const Harness& h, const std::string& url) {
  for (const auto& call : h.toolCalls("open"))
    if (call["args"].dump().find(url) != std::string::npos) return true;
  return false;
}

void startForMenus(Harness& h) {
  std::string err;
  ASSERT_TRUE(h.start(&err)) << err;
  if (!h.usesVirtualDisplay()) GTEST_SKIP() << "menus need the virtual display";
  ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("agent", "/tray-health").empty(); }, 30s))
      << h.diagnostics();
}

bool Desktop::openMenu() const {
  if (!menuClosed()) return false;
  // One more click when no menu came up: a tray busy at the first one (a sanitizer build on a
  // loaded machine) may have let it pass while a previous popup was still closing.
  bool opened = false;
  for (int attempt = 0; attempt < 2 && !opened; ++attempt) {
    if (!h_.clickStatusItem()) return false;
    opened = Harness::waitFor([&] { return !h_.openMenus().empty(); }, 10s);
  }
  if (!opened) return false;
  // The menu opens under the pointer; a pointer resting on an entry would make it the current
  // one and shift every key that follows.
  return h_.runOnDisplay({"xdotool", "mousemove", "--sync", "0", "0"}) == 0;
}

bool Desktop::openSubmenu(const std::string& keys) const {
  const size_t before = h_.openMenus().size();
  this->keys(keys);
  return Harness::waitFor([&] { return h_.openMenus().size() > before; }, 10s);
}

bool Desktop::menuClosed() const {
  return Harness::waitFor([&] { return h_.openMenus().empty(); }, 10s);
}

bool Desktop::clickAdminItem() const {
  if (!openMenu()) return false;
  keys("Down Return");
  return true;
}

void Desktop::keys(const std::string& keys) const {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "120"};
  std::istringstream names(keys);
  for (std::string k; names >> k;) argv.push_back(k);
  h_.runOnDisplay(argv);
}

}  // namespace vt::e2e
