#include "services/menu_refresh.h"

#include "services/app.h"

namespace vt {

menuRefreshCoordinator::menuRefreshCoordinator(Clock& clock, StopToken& stop, Spawn spawn, Duration delay,
                                               std::function<void()> refreshFn)
    : clock_(clock), stop_(stop), spawn_(std::move(spawn)), delay(delay), refreshFn(std::move(refreshFn)) {}

void menuRefreshCoordinator::request() {
  std::lock_guard lock(mu);
  dirty = true;
  if (running || timer) return;
  armLocked();
}

void menuRefreshCoordinator::armLocked() {
  timer = true;
  // The deadline counts from arming, not from whenever the task gets going.
  const MonoTime due = clock_.mono() + delay;
  // The task keeps the coordinator alive until its timer has fired.
  const bool started = spawn_([self = shared_from_this(), due] {
    if (due > self->clock_.mono() && !self->clock_.sleepUntil(due, self->stop_)) {
      std::lock_guard lock(self->mu);
      self->timer = false;
      return;
    }
    self->run();
  });
  // No timer runs: the request stays dirty, and the next one arms again.
  if (!started) timer = false;
}

void menuRefreshCoordinator::run() {
  {
    std::lock_guard lock(mu);
    timer = false;
    if (running || !dirty) return;
    running = true;
    dirty = false;
  }
  // A failing section must not leave the coordinator stuck in the running state.
  try {
    refreshFn();
  } catch (...) {
    std::lock_guard lock(mu);
    running = false;
    if (dirty && !timer && !stop_.stopRequested()) armLocked();
    throw;
  }
  std::lock_guard lock(mu);
  running = false;
  if (dirty && !timer && !stop_.stopRequested()) armLocked();
}

bool menuRefreshCoordinator::isRunning() {
  std::lock_guard lock(mu);
  return running;
}

bool menuRefreshCoordinator::isDirty() {
  std::lock_guard lock(mu);
  return dirty;
}

bool menuRefreshCoordinator::timerArmed() {
  std::lock_guard lock(mu);
  return timer;
}

std::shared_ptr<menuRefreshCoordinator> newMenuRefreshCoordinator(App& app, Duration delay,
                                                                  std::function<void()> refreshFn) {
  return std::make_shared<menuRefreshCoordinator>(
      app.clock, app.stop, [&app](std::function<void()> fn) { return app.go(std::move(fn)); }, delay,
      std::move(refreshFn));
}

}  // namespace vt
