// Join, leave and request-access actions on a customer network, with the server and then the
// local NetBird client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "features/vpn/vpn_networks.h"

namespace vt {
struct App;

struct vpnNetworkActionResult {
  bool ok = false;     // ok
  std::string error;   // error
  std::string status;  // status ("install_queued": the server queued the VPN set-up)
  long StatusCode = 0;
  int Attempts = 0;
};

inline void decodeFields(json::Fields& f, vpnNetworkActionResult& r) {
  f("ok", r.ok)("error", r.error)("status", r.status);
}

// Carries out a click on a network row (run on a task of its own).
void vpnNetworkAction(App& app, vpnNetwork network);

// One action per network at a time.
std::optional<uint64_t> claimVPNNetworkAction(App& app, int64_t id, const std::string& action);
void releaseVPNNetworkAction(App& app, int64_t id, uint64_t token);

struct VPNActionExchange {
  vpnNetworkActionResult result;
  std::string error;  // the exchange failed (no usable reply); empty otherwise
};
// Sends the request up to delays.size() + 1 times, retrying failures before any reply and
// gateway errors (502, 503, 504); a reply that broke off after its status line is never sent
// again. Every attempt carries the same request id.
VPNActionExchange performVPNNetworkAction(App& app, const HttpRequest& request, int64_t id,
                                          const std::string& action, const std::vector<Duration>& delays);
// "timeout" or "transport".
std::string vpnNetworkTransportErrorClass(const std::string& error);

void failVPNNetworkAction(App& app, vpnNetwork network, const std::string& action,
                          const std::string& message);
void finishVPNNetworkAction(App& app, vpnNetwork network, const std::string& action,
                            const std::string& successText);

}  // namespace vt
