// Take-over at start-up: once this process holds the single-instance lock, every other process
// named "vt-tray" is asked to stop, and killed when it is still there after a grace period.
#pragma once

#include <chrono>
#include <vector>

#include "base/runner.h"

namespace vt {
struct App;

inline constexpr const char* trayProcessName = "vt-tray";
inline constexpr std::chrono::milliseconds takeoverGrace{750};

// Finds the other trays with "pgrep -x vt-tray" through runner, sends each a termination request,
// waits grace once, then kills those still alive. Returns the pids found (own pid excluded), also
// those the signals did not reach; an empty list means nothing was waited for or logged.
std::vector<int> terminateOtherTrayInstances(CommandRunner& runner,
                                             std::chrono::milliseconds grace = takeoverGrace);
void terminateOtherTrayInstances(App& app);

}  // namespace vt
