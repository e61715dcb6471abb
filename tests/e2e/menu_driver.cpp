#include "e2e/menu_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "e2e/tray_menus.h"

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
  // Entries are found by their titles on the accessibility bus.
  if (auto why = Harness::accessibilityUnavailableReason(); !why.empty()) return why;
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

Desktop::Desktop(const Harness& h) : h_(h) {}
Desktop::~Desktop() = default;

TrayMenus& Desktop::menus() const {
  if (!menus_) menus_ = std::make_unique<TrayMenus>(h_);
  return *menus_;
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

bool Desktop::menuClosed() const {
  return Harness::waitFor([&] { return h_.openMenus().empty(); }, 10s);
}

namespace {

using Match = std::function<bool(const std::string&)>;

Match titled(const std::string& title) {
  if (!title.empty() && title.back() == '*') {
    const std::string prefix = title.substr(0, title.size() - 1);
    return [prefix](const std::string& t) { return t.compare(0, prefix.size(), prefix) == 0; };
  }
  return [title](const std::string& t) { return t == title; };
}

int indexOf(const std::vector<MenuEntry>& entries, const Match& match) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].shown && entries[i].enabled && match(entries[i].title)) return static_cast<int>(i);
  return -1;
}

int currentIndex(const std::vector<MenuEntry>& entries) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].current) return static_cast<int>(i);
  return -1;
}

}  // namespace

::testing::AssertionResult Desktop::chooseWhere(const std::vector<Match>& path,
                                                const std::vector<std::string>& titles,
                                                std::vector<MenuEntry>* listed) const {
  auto failed = [&](const std::string& why) {
    std::string route;
    for (const auto& t : titles) route += (route.empty() ? "\"" : " > \"") + t + "\"";
    return ::testing::AssertionFailure() << "choosing " << route << ": " << why;
  };
  if (!openMenu()) return failed("the menu did not open");
  TrayMenus& menus = this->menus();
  std::string menu;
  if (!Harness::waitFor([&] { return !(menu = menus.openMenu()).empty(); }, 10s))
    return failed("the menu is not listed on the accessibility bus: " + menus.error());

  for (size_t level = 0; level < path.size(); ++level) {
    const std::string& title = titles[level];
    // The entry may come a moment later (a menu still being filled, a row on its way).
    std::vector<MenuEntry> entries;
    if (!Harness::waitFor([&] { return indexOf(entries = menus.entries(menu), path[level]) >= 0; }, 10s))
      return failed("no shown, enabled entry \"" + title + "\" in " + describe(entries));

    // The keys walk the entries, one step at a time, until the wanted one is the current one:
    // hidden and disabled entries are passed over, so only the list of entries tells where a key
    // went.
    const size_t stepsAllowed = 2 * entries.size() + 4;
    std::string entry;
    for (size_t steps = 0;; ++steps) {
      const int target = indexOf(entries, path[level]);
      const int current = currentIndex(entries);
      if (target >= 0 && target == current) {
        entry = entries[static_cast<size_t>(target)].path;
        break;
      }
      if (target < 0) {
        // Gone for a moment while its section is redrawn: wait for it again.
        if (!Harness::waitFor([&] { return indexOf(entries = menus.entries(menu), path[level]) >= 0; }, 10s))
          return failed("\"" + title + "\" went from the menu: " + describe(entries));
        continue;
      }
      if (steps == stepsAllowed)
        return failed("the keys did not reach \"" + title + "\" in " + describe(entries));
      // Without a current entry the first key takes the first or the last one.
      const bool down = current >= 0 ? current < target : static_cast<size_t>(target) * 2 < entries.size();
      const std::string was = current >= 0 ? entries[static_cast<size_t>(current)].path : std::string();
      keys(down ? "Down" : "Up");
      Harness::waitFor(
          [&] {
            entries = menus.entries(menu);
            const int now = currentIndex(entries);
            return now >= 0 && entries[static_cast<size_t>(now)].path != was;
          },
          5s);
    }

    if (level + 1 == path.size() && !listed) {
      keys("Return");
      return ::testing::AssertionSuccess();
    }
    keys("Right");
    if (!Harness::waitFor([&] { return !(menu = menus.openSubmenu(entry)).empty(); }, 10s))
      return failed("the submenu of \"" + title + "\" did not open");
    if (level + 1 == path.size()) {
      *listed = menus.entries(menu);
      return ::testing::AssertionSuccess();
    }
  }
  return failed("no title given");
}

::testing::AssertionResult Desktop::choose(const std::vector<std::string>& titles) const {
  std::vector<Match> path;
  for (const auto& t : titles) path.push_back(titled(t));
  return chooseWhere(path, titles);
}

::testing::AssertionResult Desktop::listSubmenu(const std::vector<std::string>& titles,
                                                std::vector<MenuEntry>& entries) const {
  std::vector<Match> path;
  for (const auto& t : titles) path.push_back(titled(t));
  return chooseWhere(path, titles, &entries);
}

::testing::AssertionResult Desktop::clickAdminItem() const {
  // Its title tells the admin state ("Locked" until the first status refresh names it).
  return chooseWhere({[](const std::string& t) {
                       return t == "Locked" || t == "Admin Locked — click to unlock" ||
                              t.compare(0, 10, "Unlocked (") == 0;
                     }},
                     {"the admin item"});
}

void Desktop::keys(const std::string& keys) const {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "120"};
  std::istringstream names(keys);
  for (std::string k; names >> k;) argv.push_back(k);
  h_.runOnDisplay(argv);
}

}  // namespace vt::e2e
