// The guards in front of every peer recovery route, outermost first: the authentication gate
// (HMAC signature with the agent's API key, or without a key the caller's network), the rate
// limit and the request validation. Their state is bounded whatever callers send.
#pragma once

#include <cstddef>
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

}  // namespace vt
