// Coalesces redraw requests of one menu section into delayed, never-overlapping runs of its
// refresh function: a burst within the delay gives one run, and requests that arrive while a run
// is in progress give exactly one more run, `delay` after that run ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace vt {

struct App;

class menuRefreshCoordinator : public std::enable_shared_from_this<menuRefreshCoordinator> {
 public:
  // Starts fn as a background task (App::go in the program); false when it could not.
  using Spawn = std::function<bool(std::function<void()>)>;

  menuRefreshCoordinator(Clock& clock, StopToken& stop, Spawn spawn, Duration delay,
                         std::function<void()> refreshFn);

  // Asks for a refresh; returns at once; safe from any task, also from inside refreshFn.
  void request();

  // For tests and diagnostics.
  bool isRunning();
  bool isDirty();
  bool timerArmed();

 private:
  void run();
  void armLocked();

  Clock& clock_;
  StopToken& stop_;
  Spawn spawn_;

  std::mutex mu;
  bool timer = false;  // a one-shot timer is armed
  bool running = false;
  bool dirty = false;
  const Duration delay;
  const std::function<void()> refreshFn;
};

// A coordinator in the idle state whose timers sleep on the context's clock and run as its
// background tasks. It must live as long as the context.
std::shared_ptr<menuRefreshCoordinator> newMenuRefreshCoordinator(App& app, Duration delay,
                                                                  std::function<void()> refreshFn);

}  // namespace vt
