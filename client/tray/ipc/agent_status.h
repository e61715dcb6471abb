// Whether the agent answers its loopback API at all: GET /status, no token, short time-out.
#pragma once

#include <chrono>
#include <string>

#include "base/http.h"
#include "localctl/agent_client.h"

namespace ipc {

// The agent's status reply is a few kilobytes. Whatever listens on its port, a reply past this
// is not read further (and is no answer of the agent's).
inline constexpr size_t kProbeReplyCap = 1u << 20;

struct ProbeResult {
  bool Reachable = false;  // /status answered with a decodable JSON reply (any HTTP status)
  std::string AgentVersion;
  bool Connected = false;
  std::string Transport;
};

struct ProbeTarget {
  std::string base = localctl::kDefaultAgentBase;
  vt::HttpClient* http = nullptr;  // nullptr: a curl client of its own
};

// One exchange with the agent. transportError is set when no reply came; result.Reachable
// tells whether the reply decoded.
struct ProbeExchange {
  std::string transportError;
  ProbeResult result;
};
ProbeExchange exchangeAgentStatus(std::chrono::milliseconds timeout, const ProbeTarget& target = {});

// A time-out of zero or less means 2 seconds. A failed connection is logged; a reply that is
// not JSON fails silently.
ProbeResult ProbeAgent(std::chrono::milliseconds timeout, const ProbeTarget& target = {});

}  // namespace ipc
