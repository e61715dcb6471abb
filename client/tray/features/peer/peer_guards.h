// The guards in front of every peer recovery route, outermost first: the authentication gate
// (HMAC signature with the agent's API key, or without a key the caller's network), the rate
// limit and the request validation. Their state is bounded whatever callers send.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "localctl/restart.h"
#include "features/peer/peer_request.h"

namespace vt {

struct App;

inline constexpr int peerRateLimit = 10;
inline constexpr auto peerRateWindow = std::chrono::seconds(60);
inline constexpr int64_t peerMaxClockSkewSeconds = 300;
inline constexpr uint64_t peerMaxBodyBytes = 65536;
inline constexpr const char* peerRateLimitBody = R"({"ok":false,"error":"rate limit exceeded"})";

// Lower-case hexadecimal HMAC-SHA256 of message under key.
std::string peerComputeHMAC(std::string_view key, std::string_view message);

// Whether ipText (IPv4, or IPv4-mapped IPv6) lies in one of networks ("192.168.1.10/24" ...).
// Loopback, unspecified and multicast networks and networks without an IPv4 address are passed over.
bool peerSameSubnetWithLocalNets(std::string_view ipText, const std::vector<std::string>& networks);
// The machine's interface networks as "address/prefix"; nullopt when they cannot be listed.
std::optional<std::vector<std::string>> peerListLocalNets();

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

struct PeerGuardConfig {
  std::string key;  // the agent's API key at start; empty selects the network gate
  bool localhostOnly = false;
};

using PeerHandler = std::function<PeerReply(const PeerRequest&)>;

// The handler behind the guards: the gate, then the rate limit, then the validation.
PeerHandler peerWrapRoute(App& app, const PeerGuardConfig& cfg, PeerHandler handler);

// The single guards; nullopt lets the request pass.
std::optional<PeerReply> peerHMACAuth(App& app, const std::string& key, const PeerRequest& req);
std::optional<PeerReply> peerSubnetAuth(App& app, bool localhostOnly, const PeerRequest& req);
std::optional<PeerReply> peerRateLimitCheck(App& app, const PeerRequest& req);
std::optional<PeerReply> peerValidate(const PeerRequest& req);

// Whether the caller is on one of this machine's IPv4 networks.
bool peerSameSubnet(App& app, std::string_view ipText);

}  // namespace vt
