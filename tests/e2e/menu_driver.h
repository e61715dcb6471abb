// Drives the real tray's menus under the harness's virtual display with xdotool, run inside the
// harness's network namespace (the X server's socket lives there).
#pragma once

#include <cstddef>
#include <string>

#include "e2e/harness.h"

namespace vt::e2e {

// Runs a command and returns its standard output.
std::string capture(const std::string& cmd);

// Empty when this machine can drive the tray's menus; otherwise the reason, for GTEST_SKIP.
std::string menuSkipReason();

// Harness options whose stand-in osascript answers the password dialog with answer.
HarnessOptions answeringPassword(const std::string& answer);

// Starts the tray and waits until its first status refresh has run (it reports its health then),
// so that the menu is complete; skips the test without the virtual display. Call it through
// ASSERT_NO_FATAL_FAILURE, then return when ::testing::Test::IsSkipped().
void startForMenus(Harness& h);

class Desktop {
 public:
  explicit Desktop(const Harness& h);

  std::string run(const std::string& args) const;
  size_t visibleTrayWindows() const;
  // Clicks the status item and waits until its menu is up.
  bool openMenu() const;
  // Waits until only the status item is left on screen.
  bool menuClosed() const;
  // Opens the menu and clicks its first item, the admin lock.
  bool clickAdminItem() const;
  void keys(const std::string& keys) const;

 private:
  std::string xdo_;
};

}  // namespace vt::e2e
