// Time source and interruptible sleeps, injectable so that tests never wait for real intervals.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vt {

using SysClock = std::chrono::system_clock;
using TimePoint = SysClock::time_point;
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
  virtual TimePoint now() = 0;
  // Sleeps for d (or until stop is requested). Returns false when stopped.
  virtual bool sleepFor(Duration d, StopToken& stop) = 0;

  int64_t nowUnix() { return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count(); }
  int64_t nowUnixNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count(); }
};

class SystemClock final : public Clock {
public:
  TimePoint now() override { return SysClock::now(); }
  bool sleepFor(Duration d, StopToken& stop) override;
};

// A clock that moves only when a test advances it. Sleepers wake when the time passes their
// deadline; waitForSleepers lets a test wait until its background loops are parked.
class FakeClock final : public Clock {
public:
  explicit FakeClock(TimePoint start = TimePoint{std::chrono::seconds(1'800'000'000)}) : now_(start) {}
  TimePoint now() override;
  bool sleepFor(Duration d, StopToken& stop) override;
  void advance(Duration d);
  void set(TimePoint t);
  // Blocks (really, up to 5 s) until at least n tasks are sleeping on this clock. False on time-out.
  bool waitForSleepers(int n);
  int sleepers();

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;
  int sleepers_ = 0;
};

}  // namespace vt
