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

class Desktop {
 public:
  explicit Desktop(const Harness& h);

  std::string run(const std::string& args) const;
  size_t visibleTrayWindows() const;
  // Clicks the status item and waits until its menu is up.
  bool openMenu() const;
  // Waits until only the status item is left on screen.
  bool menuClosed() const;
  void keys(const std::string& keys) const;

 private:
  std::string xdo_;
};

}  // namespace vt::e2e
