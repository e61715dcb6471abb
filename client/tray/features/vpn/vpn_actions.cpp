/*
 * Carries out a click on a VPN network row. It works out the action, claims a per-network lease,
 * marks the row busy, and posts the action to the server with retries. For join and leave it then
 * applies the route selection locally, and it ends in finishVPNNetworkAction or
 * failVPNNetworkAction. Leases live in app.vpn.vpnActionLeases under vpnLeaseMu and are freed by
 * ActionScope's destructor on every return. Both end steps set the row's UI phase, the remembered
 * state and the menu intent, notify the user, and then invalidate the menu so it is rebuilt.
 */
#include "features/vpn/vpn_actions.h"

#include <openssl/rand.h>

#include "base/log.h"
#include "base/textfmt.h"
#include "features/vpn/vpn_row_state.h"
#include "features/vpn/vpn_selection.h"
#include "services/app.h"
#include "services/config.h"
#include "services/notifications.h"
#include "services/server_post.h"

namespace vt {

namespace {

constexpr size_t kActionReplyCap = 65536;

std::string newRequestID() {
  unsigned char buf[16];
  // 16 random bytes become 32 lowercase hex characters; if RAND_bytes fails the result is empty
  // and no request id header is set.
  if (RAND_bytes(buf, sizeof buf) != 1) return {};
  return hexLower(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

long long msSince(App& app, MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock.mono() - start).count();
}

// Releases the lease and logs the action's duration on every way out.
struct ActionScope {
  App& app;
  int64_t id;
  // Release only removes a lease with this token, so a later claim on the same network is never
  // dropped by a stale scope.
  uint64_t token;
  std::string action;
  MonoTime start;
  ~ActionScope() {
    releaseVPNNetworkAction(app, id, token);
    logf("tray_vpn_action network_id=%lld action=%s elapsed_ms=%lld", static_cast<long long>(id),
         action.c_str(), msSince(app, start));
  }
};

void askForMenuV2Rebuild(App& app) {
  // Only the v2 menu is nudged here; the classic menu waits for invalidateVPNNetworkMenu.
  if (app.menuV2Active.load() && app.vpn.requestMenuV2Rebuild) app.vpn.requestMenuV2Rebuild();
}

}  // namespace

std::optional<uint64_t> claimVPNNetworkAction(App& app, int64_t id, const std::string& action) {
  std::lock_guard lock(app.vpn.vpnLeaseMu);
  // A second click on a network with a lease in progress gets no token.
  if (app.vpn.vpnActionLeases.count(id)) return std::nullopt;
  // Tokens rise by one with each claim, so every live lease has its own token.
  const uint64_t token = ++app.vpn.vpnLeaseSeq;
  app.vpn.vpnActionLeases[id] = vpnNetworkActionLease{action, token};
  return token;
}

void releaseVPNNetworkAction(App& app, int64_t id, uint64_t token) {
  std::lock_guard lock(app.vpn.vpnLeaseMu);
  auto it = app.vpn.vpnActionLeases.find(id);
  if (it != app.vpn.vpnActionLeases.end() && it->second.token == token) app.vpn.vpnActionLeases.erase(it);
}

std::string vpnNetworkTransportErrorClass(const std::string& error) {
  // Matched case-blind, e.g. "Connection Timed Out" gives "timeout".
  const std::string lower = toLower(error);
  if (lower.find("timeout") != std::string::npos || lower.find("timed out") != std::string::npos)
    return "timeout";
  return "transport";
}

VPNActionExchange performVPNNetworkAction(App& app, const HttpRequest& request, int64_t id,
                                          const std::string& action, const std::vector<Duration>& delays) {
  VPNActionExchange out;
  // One more attempt than delays, e.g. two delays give three attempts; delays[attempt - 1] is the
  // wait before the next one.
  const int attempts = static_cast<int>(delays.size()) + 1;
  const MonoTime start = app.clock.mono();
  const long long nid = static_cast<long long>(id);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Each attempt copies the same request, headers included, so the request id is repeated.
    HttpRequest req = request;
    req.maxBody = kActionReplyCap;
    const HttpResponse resp = app.http.send(req);
    if (!resp.ok() && resp.statusReceived) {
      // The server began to answer, so it has taken the request: sending it again could join
      // or leave twice. The unread reply ends the action.
      logf(
          "vpn_network_action network_id=%lld action=%s attempt=%d/%d result=read_error retry=false "
          "http_status=%ld elapsed_ms=%lld",
          nid, action.c_str(), attempt, attempts, resp.status, msSince(app, start));
      out.error = resp.error;
      out.result.StatusCode = resp.status;
      out.result.Attempts = attempt;
      return out;
    }
    if (!resp.ok()) {
      const bool retry = attempt < attempts;
      logf("vpn_network_action network_id=%lld action=%s attempt=%d/%d result=%s retry=%s elapsed_ms=%lld",
           nid, action.c_str(), attempt, attempts, vpnNetworkTransportErrorClass(resp.error).c_str(),
           retry ? "true" : "false", msSince(app, start));
      // When the sleep returns false, the attempts end here with this failure.
      if (retry && app.sleep(delays[attempt - 1])) continue;
      // An empty transport error still makes the exchange count as failed.
      out.error = resp.error.empty() ? "request failed" : resp.error;
      out.result.Attempts = attempt;
      return out;
    }
    vpnNetworkActionResult result;
    // A body cut at the cap is an unreadable object, like any other that does not decode.
    if (!json::decode(resp.body, result).empty()) {
      // Reset so no half-decoded field counts, with ok false and a fixed message; the HTTP status
      // is still kept.
      result = vpnNetworkActionResult{};
      result.error = "server returned an invalid response";
    }
    result.StatusCode = resp.status;
    result.Attempts = attempt;
    // Only gateway codes before the last attempt are retried. E.g. 503 on attempt 1 of 3 waits
    // delays[0]; 500, or any code on the last attempt, is returned as is.
    const bool retry = (resp.status == 502 || resp.status == 503 || resp.status == 504) && attempt < attempts;
    logf(
        "vpn_network_action network_id=%lld action=%s attempt=%d/%d result=http http_status=%ld ok=%s "
        "retry=%s "
        "elapsed_ms=%lld",
        nid, action.c_str(), attempt, attempts, resp.status, result.ok ? "true" : "false",
        retry ? "true" : "false", msSince(app, start));
    if (retry && app.sleep(delays[attempt - 1])) continue;
    out.result = result;
    return out;
  }
  return out;
}

void failVPNNetworkAction(App& app, vpnNetwork network, const std::string& action,
                          const std::string& message) {
  // The failed phase lasts vpnFailedPhaseTTL; the local copy gets the same fields so the menu
  // intent matches what the row shows.
  setVPNNetworkUI(app, network.id, "failed", action, message, vpnFailedPhaseTTL);
  network.UIPhase = "failed";
  network.UIAction = action;
  network.UIError = message;
  forgetVPNNetworkState(app, network.id);
  setVPNNetworkMenuIntent(app, network);
  showOutcomeNotification(app, "VPN — failed", network.name + ": " + message);
  invalidateVPNNetworkMenu(app);
}

void finishVPNNetworkAction(App& app, vpnNetwork network, const std::string& action,
                            const std::string& successText) {
  setVPNNetworkUI(app, network.id, "", "", "", Duration::zero());
  // leave expects "connectable", join "connected", and anything else (request) "pending".
  const std::string expected = action == "leave" ? "connectable" : action == "join" ? "connected" : "pending";
  rememberVPNNetworkState(app, network.id, expected);
  network.state = expected;
  network.joined = expected == "connected";
  network.UIPhase.clear();
  network.UIAction.clear();
  network.UIError.clear();
  setVPNNetworkMenuIntent(app, network);
  showOutcomeNotification(app, "VPN", successText);
  invalidateVPNNetworkMenu(app);
}

void vpnNetworkAction(App& app, vpnNetwork network) {
  const VPNActionKind kind = vpnNetworkActionKind(network);
  if (!kind.ok) {
    // A kind that is not ok while a phase is busy means an action is running; otherwise the row is
    // waiting for approval.
    if (network.UIPhase == "connecting" || network.UIPhase == "disconnecting") {
      showOutcomeNotification(app, "VPN", network.name + ": already in progress.");
    } else {
      showOutcomeNotification(app, "VPN", network.name + ": waiting for an admin to approve access.");
    }
    return;
  }
  const std::string& action = kind.action;
  const std::optional<uint64_t> token = claimVPNNetworkAction(app, network.id, action);
  if (!token) {
    showOutcomeNotification(app, "VPN", network.name + ": action already in progress.");
    return;
  }
  // Built right after the claim, so every return below frees the lease and logs the elapsed time.
  ActionScope scope{app, network.id, *token, action, app.clock.mono()};

  const std::string phase = action == "leave" ? "disconnecting" : "connecting";
  setVPNNetworkUI(app, network.id, phase, action, "", vpnBusyPhaseTTL);
  network.UIPhase = phase;
  network.UIAction = action;
  network.UIError.clear();
  // The row shows the hoped-for state at once: leave as connectable and request as pending. Join
  // drops the remembered state instead.
  if (action == "leave") rememberVPNNetworkState(app, network.id, "connectable");
  if (action == "request") rememberVPNNetworkState(app, network.id, "pending");
  if (action == "join") forgetVPNNetworkState(app, network.id);
  setVPNNetworkMenuIntent(app, network);
  askForMenuV2Rebuild(app);

  const AgentConfig cfg = getConfig(app);
  // Checked after the row is marked busy, so the failure appears on the row itself.
  if (cfg.serverURL.empty() || cfg.apiKey.empty() || cfg.hostname.empty()) {
    failVPNNetworkAction(app, network, action, "Agent not configured yet — try again in a minute.");
    return;
  }
  const std::string url = serverBaseURL(cfg.serverURL) + "/api/agent/vpn/networks/" +
                          std::to_string(network.id) + "/" + action +
                          "?hostname=" + queryEscape(cfg.hostname);
  HttpRequest req = serverRequest(cfg, "POST", url, app.vpn.vpnActionAttemptTimeout, kActionReplyCap);
  // Every attempt carries the same id, so a server that took an earlier attempt can tell a repeat.
  if (const std::string rid = newRequestID(); !rid.empty()) req.setHeader("X-Request-ID", rid);
  // Checked on the built request's URL; a control character fails the action before anything is
  // sent.
  if (hasControlChar(req.url)) {
    failVPNNetworkAction(app, network, action, compactVPNError("invalid control character in URL"));
    return;
  }

  const VPNActionExchange ex =
      performVPNNetworkAction(app, req, network.id, action, app.vpn.vpnActionRetryDelays);
  if (!ex.error.empty()) {
    // Attempts is the count actually made, including the one that broke off after the status line.
    failVPNNetworkAction(app, network, action,
                         "could not reach server after " + std::to_string(ex.result.Attempts) + " attempts");
    return;
  }
  const vpnNetworkActionResult& res = ex.result;
  // Success needs both a 2xx status and ok true in the body; a 2xx with ok false is a failure.
  if (res.StatusCode >= 200 && res.StatusCode <= 299 && res.ok) {
    // A queued install clears the row's phase and remembered state without the usual success path,
    // so the server's state shows on the next refresh.
    if (res.status == "install_queued") {
      forgetVPNNetworkState(app, network.id);
      setVPNNetworkUI(app, network.id, "", "", "", Duration::zero());
      showOutcomeNotification(
          app, "VPN",
          network.name + ": VPN setup was queued. Try connecting again after the next agent check-in.");
      invalidateVPNNetworkMenu(app);
      return;
    }
    // Only join and leave with NetBird ids change the local selection; request goes straight to
    // finish.
    if ((action == "join" || action == "leave") && !network.netbird_network_ids.empty()) {
      const std::string err = applyVPNNetworkSelectionRetry(app, action, network.netbird_network_ids,
                                                            app.vpn.vpnSelectionRetryDelays);
      if (!err.empty()) {
        logf("vpn_network_selection network_id=%lld action=%s result=error error=%s",
             static_cast<long long>(network.id), action.c_str(), quoteQ(err).c_str());
        failVPNNetworkAction(app, network, action, compactVPNError(err));
        return;
      }
      logf("vpn_network_selection network_id=%lld action=%s result=ok routes=%zu",
           static_cast<long long>(network.id), action.c_str(), network.netbird_network_ids.size());
      // Recorded only after the selection has been applied.
      trackVPNSelectedIDs(app, action, network.netbird_network_ids);
    }
    finishVPNNetworkAction(app, network, action, kind.successText);
    return;
  }
  // The server's text: one short line for the notice and the row.
  std::string message = oneLineExcerpt(res.error);
  // E.g. an empty error with status 403 gives "request failed (HTTP 403)".
  if (message.empty()) message = "request failed (HTTP " + std::to_string(res.StatusCode) + ")";
  failVPNNetworkAction(app, network, action, message);
}

}  // namespace vt
