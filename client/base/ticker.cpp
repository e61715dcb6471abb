/*
 * Calls tick on a monotonic grid, first after `first` and then every `every`, until stop is
 * requested or a sleep fails; `missed` chooses how late ticks are made up.
 */
#include "base/ticker.h"

namespace vt {

void runTicker(Clock& clock, StopToken& stop, Duration first, Duration every, MissedTicks missed,
               const std::function<void()>& tick) {
  const auto step = std::chrono::duration_cast<MonoClock::duration>(every);
  MonoTime next = clock.mono() + std::chrono::duration_cast<MonoClock::duration>(first);
  bool firstRun = true;
  for (;;) {
    if (next > clock.mono() && !clock.sleepUntil(next, stop)) return;
    if (stop.stopRequested()) return;
    if (firstRun && missed == MissedTicks::OneAtOnceNewGrid) next = clock.mono();
    firstRun = false;

    tick();

    next += step;
    const MonoTime after = clock.mono();
    switch (missed) {
      case MissedTicks::OneAtOnce:
        // Skips whole missed steps but leaves next at or before now, so one late tick fires at
        // once: step 10, next 100, now 135 gives 130.
        if (step > MonoClock::duration::zero() && after > next) next += ((after - next) / step) * step;
        break;
      case MissedTicks::OneAtOnceNewGrid:
        if (after > next) next = after;
        break;
      case MissedTicks::Dropped:
        // Moves next strictly past now, so late ticks are dropped: the same numbers give 140.
        if (step > MonoClock::duration::zero() && after >= next) next += ((after - next) / step + 1) * step;
        break;
    }
  }
}

}  // namespace vt
