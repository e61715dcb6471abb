/*
 * Keeps three capped, mutex-guarded memories for the peer server's guards: request counts per
 * address in fixed windows, accepted signatures until they may be forgotten, and when each kind of
 * refusal from each address was last logged. When a map is full, expired entries are swept first.
 * If none go, the rate limiter and refusal log refuse the new key, while the replay cache drops
 * its oldest entries.
 */
#include "services/peer_state.h"

namespace vt {

// ---------------------------------------------------------------- rate limit

bool PeerRateLimiter::allow(const std::string& ip, MonoTime now) {
  std::lock_guard lock(mu_);
  // Sweeps expired windows at most once per window length, so most calls are just a lookup.
  reapLocked(now, false);
  auto it = buckets_.find(ip);
  if (it == buckets_.end() || now - it->second.windowStart > peerRateWindow) {
    // Only a new address is refused at the cap; a known address reuses its own entry. The forced
    // sweep ignores the sweep throttle.
    if (it == buckets_.end() && buckets_.size() >= maxBuckets_) {
      reapLocked(now, true);
      if (buckets_.size() >= maxBuckets_) return false;
    }
    buckets_[ip] = Bucket{1, now};
    return true;
  }
  // Saturates: a caller that keeps sending stays refused until its window ends.
  if (it->second.count <= peerRateLimit) ++it->second.count;
  return it->second.count <= peerRateLimit;
}

void PeerRateLimiter::reapLocked(MonoTime now, bool force) {
  // An empty lastReap_ means no sweep yet, so the first call always sweeps.
  if (!force && lastReap_ && now - *lastReap_ < peerRateWindow) return;
  lastReap_ = now;
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.windowStart > peerRateWindow; });
}

size_t PeerRateLimiter::size() {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

// ---------------------------------------------------------------- replays

bool PeerReplayCache::remember(const std::string& signature, MonoTime now) {
  // A time stamp stays acceptable while the clock moves through twice the allowed skew.
  constexpr auto lifetime = std::chrono::seconds(2 * peerMaxClockSkewSeconds + 1);
  std::lock_guard lock(mu_);
  // Pops expired entries and, while the map is at its cap, live ones too, oldest first, so that a
  // new one fits.
  while (!order_.empty() && (order_.front().first <= now || seen_.size() >= maxEntries_)) {
    auto it = seen_.find(order_.front().second);
    // The time check keeps a queued pair from erasing a newer record of the same signature.
    if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
    order_.pop_front();
  }
  if (seen_.count(signature)) return false;
  seen_.emplace(signature, now + lifetime);
  order_.emplace_back(now + lifetime, signature);
  return true;
}

size_t PeerReplayCache::size() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

// ---------------------------------------------------------------- refusal log

bool PeerRejectLog::shouldLog(const std::string& ip, PeerRefusal kind, MonoTime now) {
  constexpr auto every = std::chrono::seconds(60);
  std::string key = ip;
  key += '#';
  key += std::to_string(static_cast<int>(kind));
  std::lock_guard lock(mu_);
  auto it = last_.find(key);
  if (it != last_.end()) {
    if (now - it->second < every) return false;
    it->second = now;
    return true;
  }
  // Known keys never reach this point, so only a new caller-and-kind pair can be refused at the
  // cap.
  if (last_.size() >= maxEntries_) {
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= every; });
    if (last_.size() >= maxEntries_) return false;
  }
  last_.emplace(std::move(key), now);
  return true;
}

}  // namespace vt
