/*
 * Probes the agent's loopback GET /status without a token and decodes its version, connection flag
 * and transport. exchangeAgentStatus returns the raw outcome and keeps a transport failure apart
 * from a reply that does not decode. ProbeAgent wraps it and logs only transport failures.
 */
#include "ipc/agent_status.h"

#include "base/json.h"
#include "base/log.h"

namespace ipc {

namespace {

constexpr std::chrono::milliseconds kDefaultProbeTimeout{2000};

struct StatusReply {
  std::string agentVersion;
  bool connected = false;
  std::string transport;
};

void decodeFields(vt::json::Fields& f, StatusReply& r) {
  f("agent_version", r.agentVersion)("connected", r.connected)("transport", r.transport);
}

}  // namespace

ProbeExchange exchangeAgentStatus(std::chrono::milliseconds timeout, const ProbeTarget& target) {
  // A time-out of zero or less becomes 2 seconds.
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultProbeTimeout;
  vt::HttpRequest req;
  req.method = "GET";
  req.url = target.base + "/status";
  req.timeout = timeout;
  req.maxBody = kProbeReplyCap;
  // A curl client is built on every call, but it is used only when target.http is null.
  vt::CurlHttpClient own;
  vt::HttpClient& http = target.http ? *target.http : own;
  vt::HttpResponse resp = http.send(req);

  ProbeExchange out;
  if (!resp.ok()) {
    // The error reads as: Get "<url>": <error>.
    out.transportError = "Get \"" + req.url + "\": " + resp.error;
    return out;
  }
  StatusReply reply;
  // A reply cut at kProbeReplyCap or failing to decode leaves Reachable false with no
  // transportError; the HTTP status is never checked.
  if (resp.truncated || !vt::json::decode(resp.body, reply).empty()) return out;
  out.result = {true, reply.agentVersion, reply.connected, reply.transport};
  return out;
}

ProbeResult ProbeAgent(std::chrono::milliseconds timeout, const ProbeTarget& target) {
  ProbeExchange ex = exchangeAgentStatus(timeout, target);
  if (!ex.transportError.empty()) vt::logf("ipc: agent /status probe failed: %s", ex.transportError.c_str());
  return ex.result;
}

}  // namespace ipc
