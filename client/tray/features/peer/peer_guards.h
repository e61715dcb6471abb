// The guards in front of every peer recovery route, outermost first: the authentication gate
// (HMAC signature with the agent's API key, or without a key the caller's network), the rate
// limit and the request validation; and the rules of the memory behind them, which the context
// keeps (services/peer_state.h) and which stays bounded whatever callers send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "features/peer/peer_request.h"
#include "services/peer_state.h"

namespace vt {

struct App;

inline constexpr uint64_t peerMaxBodyBytes = 65536;
inline constexpr const char* peerRateLimitBody = R"({"ok":false,"error":"rate limit exceeded"})";
inline constexpr int peerRateLimit = 10;
inline constexpr auto peerRateWindow = std::chrono::seconds(60);
inline constexpr int64_t peerMaxClockSkewSeconds = 300;

// The kinds of refusal that reach the log.
enum class PeerRefusal { hmacMismatch, replay, notOnSubnet, browser, foreignHost };

// Lower-case hexadecimal HMAC-SHA256 of message under key.
std::string peerComputeHMAC(std::string_view key, std::string_view message);

// Whether ipText (IPv4, or IPv4-mapped IPv6) lies in one of networks ("192.168.1.10/24" ...).
// Loopback, unspecified and multicast networks and networks without an IPv4 address are passed over.
bool peerSameSubnetWithLocalNets(std::string_view ipText, const std::vector<std::string>& networks);
// The machine's interface networks as "address/prefix"; nullopt when they cannot be listed.
std::optional<std::vector<std::string>> peerListLocalNets();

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

// The memory behind the guards (services/peer_state.h), each call under the memory's own lock.
//
// Per-caller fixed windows: a window starts with a caller's first request and lasts 60 seconds;
// refused requests count too. While windows.max windows are open, new callers are refused.
bool peerRateAllow(PeerRateWindows& windows, const std::string& ip, MonoTime now);
// False when signature was accepted before within its lifetime (a replay); otherwise remembers it.
// When full, the oldest goes first.
bool peerRememberSignature(PeerSeenSignatures& seen, const std::string& signature, MonoTime now);
// Refusals reach the log at most once per caller and kind per minute, so that a flood cannot
// rotate the real log away, while a new kind of refusal from a caller still shows (a forgery
// after a replay, say). While refusals.max are remembered, a new caller's are not logged.
bool peerShouldLogRefusal(PeerLoggedRefusals& refusals, const std::string& ip, PeerRefusal kind,
                          MonoTime now);

}  // namespace vt
