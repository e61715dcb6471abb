// The opt-in tray watchdog: probes the agent's loopback API on a fixed period and restarts the
// agent after three failed probes in a row. The probe and the restart are passed in so that a
// test can drive the loop with a fake clock.
#pragma once

#include <functional>

#include "base/clock.h"

namespace vt {
struct App;

struct TrayWatchdogDeps {
  std::function<bool(Duration timeout)> probe;  // true when the agent answered
  std::function<void()> restart;                // the tray's agent restart
};

// The probe the program uses, and the tray's agent restart.
TrayWatchdogDeps defaultTrayWatchdogDeps(App& app, std::function<void()> restartAgent);
// The loop of trayWatchdogLoop with its collaborators given.
void trayWatchdogLoopWith(App& app, const TrayWatchdogDeps& deps);
}  // namespace vt
