// Drives the real tray's menus under the harness's virtual display with xdotool, inside the
// harness's namespaces (its X server is private to them).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/tray_menus.h"

namespace vt::e2e {

// Empty when this machine can drive the tray's menus; otherwise the reason, for GTEST_SKIP.
std::string menuSkipReason();

// Harness options whose stand-in osascript answers the password dialog with answer.
HarnessOptions answeringPassword(const std::string& answer);

// Harness options whose stand-in server lists no open tickets, so that the Open Tickets entry never
// joins the top of the menu mid-test.
HarnessOptions withoutOpenTickets();

// True once the stand-in osascript was asked to show a notification holding text.
bool notified(const Harness& h, const std::string& text);
// True once the stand-in open was handed arguments holding url.
bool opened(const Harness& h, const std::string& url);

// Starts the tray and waits until its first status refresh has run (it reports its health then),
// so that the menu is complete; skips the test without the virtual display. Call it through
// ASSERT_NO_FATAL_FAILURE, then return when ::testing::Test::IsSkipped().
void startForMenus(Harness& h);

class TrayMenus;

// Every step waits on what the screen shows, never on window counts or list positions: entries are
// found by their titles, which Qt lists with their states on the accessibility bus beside the
// display, and reached with the keys while that list shows which entry the keys are on.
class Desktop {
 public:
  explicit Desktop(const Harness& h);
  ~Desktop();

  // Waits until no menu is up, clicks the status item and waits until its menu is up; the
  // pointer then leaves the menu, so that only the keys choose its entries.
  bool openMenu() const;
  // Opens the menu and chooses the entry that the titles lead to: each title but the last names
  // an entry whose submenu is opened, the last one the entry chosen. A title ending in "*" stands
  // for every title that begins with the text before it. Fails, telling what the menu showed,
  // when an entry is not there (nor shown and enabled) within a few seconds.
  ::testing::AssertionResult choose(const std::vector<std::string>& titles) const;
  // Opens the menu and the submenus the titles lead to (as choose() does) and lists the entries of
  // the last one, hidden and disabled ones included; the menus stay open.
  ::testing::AssertionResult listSubmenu(const std::vector<std::string>& titles,
                                         std::vector<MenuEntry>& entries) const;
  // Waits until no menu of the tray is on screen.
  bool menuClosed() const;
  // Opens the menu and chooses the admin lock ("Locked", or "Unlocked (...)").
  ::testing::AssertionResult clickAdminItem() const;
  // Types keys (xdotool key names) into whatever has the keyboard, the open menu.
  void keys(const std::string& keys) const;

 private:
  // Walks the path; chooses its last entry, or (with listed) opens its submenu and lists it.
  ::testing::AssertionResult chooseWhere(const std::vector<std::function<bool(const std::string&)>>& path,
                                         const std::vector<std::string>& titles,
                                         std::vector<MenuEntry>* listed = nullptr) const;
  TrayMenus& menus() const;

  const Harness& h_;
  mutable std::unique_ptr<TrayMenus> menus_;
};

}  // namespace vt::e2e
