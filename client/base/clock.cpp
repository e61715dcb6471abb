/*
 * Implements the stop token and both clocks. SystemClock sleeps on the stop token's own condition
 * variable, so requestStop wakes it at once. FakeClock keeps both readings under one mutex, and
 * each sleeper records its deadline in a multiset. Sleepers then poll with short real waits, while
 * advance and advanceToNextWake move the readings and notify them.
 */
#include "base/clock.h"

#include <iterator>

namespace vt {

void StopToken::requestStop() {
  {
    // Setting the flag under the token's mutex means a sleeper between its predicate check and its
    // wait cannot miss this wake-up.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool SystemClock::sleepFor(Duration d, StopToken& stop) {
  std::unique_lock lock(stop.mu_);
  stop.cv_.wait_for(lock, d, [&] { return stop.stopped_.load(); });
  // True when the time ran out, false when a stop ended or pre-empted the sleep.
  return !stop.stopped_.load();
}

bool SystemClock::sleepUntil(MonoTime due, StopToken& stop) {
  std::unique_lock lock(stop.mu_);
  stop.cv_.wait_until(lock, due, [&] { return stop.stopped_.load(); });
  return !stop.stopped_.load();
}

TimePoint FakeClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

MonoTime FakeClock::mono() {
  std::lock_guard lock(mu_);
  return mono_;
}

bool FakeClock::sleepFor(Duration d, StopToken& stop) {
  std::unique_lock lock(mu_);
  lagLocked();
  // The deadline is computed after lagLocked, so a configured lag delays the start of the sleep
  // and not only its end.
  return parkUntil(lock, mono_ + std::chrono::duration_cast<MonoClock::duration>(d), stop);
}

bool FakeClock::sleepUntil(MonoTime due, StopToken& stop) {
  std::unique_lock lock(mu_);
  lagLocked();
  return parkUntil(lock, due, stop);
}

void FakeClock::lagLocked() {
  // The other sleepers see the move once this one parks: parkUntil notifies them.
  now_ += std::chrono::duration_cast<SysClock::duration>(sleepLag_);
  mono_ += std::chrono::duration_cast<MonoClock::duration>(sleepLag_);
}

bool FakeClock::parkUntil(std::unique_lock<std::mutex>& lock, MonoTime deadline, StopToken& stop) {
  // The iterator is kept because the multiset may hold equal deadlines, and only this sleeper's
  // entry may be erased.
  const auto parked = deadlines_.insert(deadline);
  // Wakes waitForSleepers so it recounts the parked tasks.
  cv_.notify_all();
  // The stop token has its own lock; poll it at a short real interval while parked.
  while (mono_ < deadline && !stop.stopRequested()) cv_.wait_for(lock, std::chrono::milliseconds(20));
  deadlines_.erase(parked);
  return !stop.stopRequested();
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SysClock::duration>(d);
    mono_ += std::chrono::duration_cast<MonoClock::duration>(d);
  }
  cv_.notify_all();
}

void FakeClock::stepWall(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<SysClock::duration>(d);
}

void FakeClock::set(TimePoint t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

bool FakeClock::waitForSleepers(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
    // Only deadlines after mono_ count. With mono_ 10 and deadlines {10,15,20}, upper_bound finds
    // 15, giving 2.
    return std::distance(deadlines_.upper_bound(mono_), deadlines_.end()) >= n;
  });
}

int FakeClock::sleepers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(deadlines_.size());
}

bool FakeClock::advanceToNextWake() {
  {
    std::lock_guard lock(mu_);
    // An already-due deadline blocks the move until its sleeper wakes and erases it.
    if (deadlines_.empty() || *deadlines_.begin() <= mono_) return false;
    const auto step = *deadlines_.begin() - mono_;
    mono_ += step;
    now_ += std::chrono::duration_cast<SysClock::duration>(step);
  }
  cv_.notify_all();
  return true;
}

void FakeClock::setSleepLag(Duration d) {
  std::lock_guard lock(mu_);
  sleepLag_ = d;
}

}  // namespace vt
