// Background loops that run a task on a fixed grid of the monotonic reading.
#pragma once

#include <functional>

#include "base/clock.h"

namespace vt {

// What a loop does with the ticks that fell due while a run took longer than the interval (or
// while its sleep woke late).
enum class MissedTicks {
  // One run at once, then back on the grid from the start; the other missed ticks are dropped.
  OneAtOnce,
  // One run at once, and the grid starts again from that run. The grid also starts from the
  // first run itself (when its sleep woke late) rather than from the start plus `first`.
  OneAtOnceNewGrid,
  // All dropped: the next run waits for the next tick of the grid.
  Dropped,
};

// Runs tick first `first` after the start, then every `every`, until stop is requested. Stop is
// looked at before each run, and a sleep wakes at once on it.
void runTicker(Clock& clock, StopToken& stop, Duration first, Duration every, MissedTicks missed,
               const std::function<void()>& tick);

}  // namespace vt
