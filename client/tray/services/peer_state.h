// What the peer recovery server keeps in the tray's context (App): the rate limit, the replay
// cache and the refusal log behind its guards, each bounded whatever callers send, and the
// restart flag. The guards and routes that use them are the peer room's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "localctl/restart.h"

namespace vt {

inline constexpr int peerRateLimit = 10;
inline constexpr auto peerRateWindow = std::chrono::seconds(60);
inline constexpr int64_t peerMaxClockSkewSeconds = 300;

// Per-caller fixed windows: a window starts with a caller's first request and lasts 60 seconds;
// refused requests count too. At most maxBuckets callers are tracked; while that many windows
// are open, new callers are refused.
class PeerRateLimiter {
 public:
  explicit PeerRateLimiter(size_t maxBuckets = 4096) : maxBuckets_(maxBuckets) {}
  bool allow(const std::string& ip, MonoTime now);
  size_t size();

 private:
  struct Bucket {
    int count = 0;
    MonoTime windowStart{};
  };
  // Drops windows that ended; at most once a minute unless forced. mu_ held.
  void reapLocked(MonoTime now, bool force);

  std::mutex mu_;  // peerRateMu
  std::unordered_map<std::string, Bucket> buckets_;
  std::optional<MonoTime> lastReap_;
  size_t maxBuckets_;
};

// Signatures accepted within the time-stamp window; a second use is a replay. When full, the
// oldest entry goes first.
class PeerReplayCache {
 public:
  explicit PeerReplayCache(size_t maxEntries = 8192) : maxEntries_(maxEntries) {}
  // False when signature was seen within its lifetime; otherwise remembers it.
  bool remember(const std::string& signature, MonoTime now);
  size_t size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, MonoTime> seen_;  // signature -> when it may be forgotten
  std::deque<std::pair<MonoTime, std::string>> order_;
  size_t maxEntries_;
};

// The kinds of refusal that reach the log.
enum class PeerRefusal { hmacMismatch, replay, notOnSubnet, browser, foreignHost };

// Refusals reach the log at most once per caller and kind per minute, so that a flood cannot
// rotate the real log away, while a new kind of refusal from a caller still shows (a forgery
// after a replay, say).
class PeerRejectLog {
 public:
  explicit PeerRejectLog(size_t maxEntries = 4096) : maxEntries_(maxEntries) {}
  bool shouldLog(const std::string& ip, PeerRefusal kind, MonoTime now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, MonoTime> last_;  // kind and caller -> last logged
  size_t maxEntries_;
};

// The peer recovery server's process-wide state (one member of App).
struct PeerState {
  PeerRateLimiter rateLimiter;
  PeerReplayCache replays;
  PeerRejectLog rejectLog;

  std::mutex restartMu;  // peerRestartMu: guards restartInProgress only, never held during a restart
  bool restartInProgress = false;

  // Seams for tests; empty means the real thing: the interface networks, this machine's name,
  // and the agent restart a peer asks for (restartAgentForPeer).
  std::function<std::optional<std::vector<std::string>>()> listLocalNets;
  std::function<std::string()> machineName;
  std::function<localctl::RestartOutcome()> restartAgentFunc;
};

}  // namespace vt
