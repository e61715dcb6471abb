// Time source and interruptible sleeps, injectable so that tests never wait for real intervals.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace vt {

// Wall time: only for what is shown, stored or sent.
using SysClock = std::chrono::system_clock;
using TimePoint = SysClock::time_point;
// The monotonic reading: every interval, throttle, time-out and time-to-live. A wall clock
// stepped back or forward never moves it.
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Stops the background loops of one tray context: sleeps wake at once once it is set.
class StopToken {
 public:
  void requestStop();
  bool stopRequested() const { return stopped_.load(); }

 private:
  friend class SystemClock;
  friend class FakeClock;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time.
  virtual TimePoint now() = 0;
  // Monotonic time.
  virtual MonoTime mono() = 0;
  // Sleeps for d (or until stop is requested). Returns false when stopped.
  virtual bool sleepFor(Duration d, StopToken& stop) = 0;
  // Sleeps until the monotonic reading reaches due (or until stop is requested). Returns false
  // when stopped. A deadline fixed earlier stays where it was, however late the sleeper starts.
  virtual bool sleepUntil(MonoTime due, StopToken& stop) = 0;

  int64_t nowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
  int64_t nowUnixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return SysClock::now(); }
  MonoTime mono() override { return MonoClock::now(); }
  bool sleepFor(Duration d, StopToken& stop) override;
  bool sleepUntil(MonoTime due, StopToken& stop) override;
};

// A clock that moves only when a test advances it. Sleepers wake when the monotonic reading
// reaches their deadline; waitForSleepers lets a test wait until its background loops are parked.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{std::chrono::seconds(1'800'000'000)}) : now_(start) {}
  TimePoint now() override;
  MonoTime mono() override;
  bool sleepFor(Duration d, StopToken& stop) override;
  bool sleepUntil(MonoTime due, StopToken& stop) override;
  // Elapsed time: both readings move.
  void advance(Duration d);
  // The wall clock is stepped (forward or back); the monotonic reading stays.
  void stepWall(Duration d);
  // Sets the wall clock alone.
  void set(TimePoint t);
  // Blocks (really, up to 5 s) until at least n tasks sleep on this clock towards a deadline still
  // ahead. A task whose deadline a move has reached counts again only once it has woken, done its
  // work and gone back to sleep, so that the next move finds it parked. False on time-out.
  bool waitForSleepers(int n);
  // Tasks sleeping on this clock, due ones that have not woken yet included.
  int sleepers();
  // Moves both readings to the earliest deadline of the parked tasks, when every one of them is
  // still waiting for its deadline. Does nothing and returns false when none is parked, or when
  // one is due but has not woken yet (so a test that loops on it never moves past a wake-up).
  bool advanceToNextWake();
  // Every sleep begun from now on starts d late: both readings move by d after the sleeper last
  // read them and before its sleep takes its deadline, as when a task is descheduled between
  // reading the clock and going to sleep. Zero (the default) turns it off.
  void setSleepLag(Duration d);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;
  // Far from zero, so that a default MonoTime{} reads as long ago.
  MonoTime mono_{std::chrono::hours(24 * 365)};
  std::multiset<MonoTime> deadlines_;  // of the parked tasks
  Duration sleepLag_{};

  void lagLocked();
  bool parkUntil(std::unique_lock<std::mutex>& lock, MonoTime due, StopToken& stop);
};

}  // namespace vt
