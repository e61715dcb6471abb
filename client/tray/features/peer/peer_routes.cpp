/*
 * Serves the three recovery routes behind the guards. Health and status build JSON from the
 * config, the process id and the clock. Status also adds the agent's status file, cut to a fixed
 * list of keys for keyless callers. Restart sets a flag under app.peer.restartMu before it
 * returns. It then hands the server a deferred reply whose work runs the restart and clears the
 * flag through a shared RestartClaim, so no second restart can be claimed while one runs.
 */
#include "features/peer/peer_routes.h"

#include <unistd.h>

#include <array>
#include <memory>

#include "services/app.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "services/config.h"

namespace vt {

namespace {

// What keyless callers see of status.json: enough to judge whether the agent is alive and
// current, nothing about the user, the network or the commands run.
constexpr std::array<const char*, 13> keylessStatusKeys = {
    "agent_version",  "connected",      "last_checkin", "pid",     "state",
    "status",         "target_version", "transport",    "updated", "update_progress",
    "uptime_seconds", "version",        "watchdog_ok"};

// status.json as an object (or null when the file holds null); nullopt when it is missing,
// unreadable, too large or anything else.
std::optional<json::Json> agentStatusObject(App& app) {
  auto text = readFileBounded(app.paths.statusPath, kAgentFileMaxBytes);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  // Arrays, numbers and strings count as unreadable here, so the status route leaves agent_status
  // out instead of filtering something that is not an object.
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  return doc;
}

// Clears the restart flag when the restart ends, whichever way it ends.
class RestartClaim {
 public:
  explicit RestartClaim(App& app) : app_(app) {}
  ~RestartClaim() { release(); }
  RestartClaim(const RestartClaim&) = delete;
  RestartClaim& operator=(const RestartClaim&) = delete;
  // Calling this twice does no harm. The deferred work releases as soon as the restart returns,
  // before its reply is written, so a new request can already claim. The destructor's call then
  // does nothing; if the deferred work never runs, destroying its last copy still clears the flag.
  void release() {
    std::lock_guard lock(app_.peer.restartMu);
    if (released_) return;
    released_ = true;
    app_.peer.restartInProgress = false;
  }

 private:
  App& app_;
  bool released_ = false;
};

}  // namespace

PeerReply peerHandleHealth(App& app, const PeerRequest& req) {
  if (req.method != "GET") return peerTextError(405, "method not allowed");
  const AgentConfig cfg = getConfig(app);
  json::Json out = json::Json::object();
  out["hostname"] = cfg.hostname;
  out["ok"] = true;
  out["service"] = "vt-tray";
  out["tray_pid"] = static_cast<int64_t>(::getpid());
  out["ts"] = app.clock.nowUnix();
  out["version"] = trayVersion;
  return peerJSONReply(200, out);
}

PeerReply peerHandleStatus(App& app, const PeerRequest& req, bool fullStatus) {
  if (req.method != "GET") return peerTextError(405, "method not allowed");
  json::Json out = json::Json::object();
  out["ok"] = true;
  out["tray_version"] = trayVersion;
  out["tray_pid"] = static_cast<int64_t>(::getpid());
  out["ts"] = app.clock.nowUnix();
  if (auto status = agentStatusObject(app)) {
    // Null has no keys to filter, so it is passed through whole even for keyless callers.
    if (fullStatus || status->is_null()) {
      out["agent_status"] = std::move(*status);
    } else {
      json::Json kept = json::Json::object();
      for (const char* k : keylessStatusKeys) {
        if (auto it = status->find(k); it != status->end()) kept[k] = *it;
      }
      out["agent_status"] = std::move(kept);
    }
  }
  const AgentConfig cfg = getConfig(app);
  if (!cfg.hostname.empty()) out["hostname"] = cfg.hostname;
  return peerJSONReply(200, out);
}

PeerReply peerHandleRestartAgent(App& app, const PeerRequest& req) {
  if (req.method != "POST") return peerTextError(405, "method not allowed");
  {
    std::lock_guard lock(app.peer.restartMu);
    // A second request is answered with 409 at once instead of waiting. The flag is tested and set
    // under one lock, so two POSTs arriving together cannot both claim it.
    if (app.peer.restartInProgress) {
      return peerJSONReply(409, {{"error", "restart already in progress"}, {"ok", false}});
    }
    app.peer.restartInProgress = true;
  }
  // The claim is held by a shared_ptr because std::function needs a copyable callable. The claim
  // lives as long as any copy of the deferred lambda.
  auto claim = std::make_shared<RestartClaim>(app);
  logf("[peer-recovery] restart-agent requested by %s", peerLogText(req.remoteAddr).c_str());

  PeerReply reply;
  reply.deferred = [&app, claim]() -> PeerReply {
    localctl::RestartOutcome outcome;
    try {
      // restartAgentFunc, when set, takes the place of restartAgentForPeer. Exceptions become an
      // error outcome, so they reach the caller as the 409 below.
      outcome = app.peer.restartAgentFunc ? app.peer.restartAgentFunc() : restartAgentForPeer(app);
    } catch (const std::exception& e) {
      outcome.error = std::string("restart failed: ") + e.what();
    } catch (...) {
      outcome.error = "restart failed";
    }
    claim->release();
    if (!outcome.ok()) {
      logf("[peer-recovery] guarded restart refused: %s", peerLogText(outcome.error).c_str());
      return peerJSONReply(409, {{"code", "GUARDED_RESCUE_REQUIRED"},
                                 {"error", outcome.error},
                                 {"ok", false},
                                 {"restart_initiated", false}});
    }
    return peerJSONReply(200, {{"message", outcome.result.Message},
                               {"method", outcome.result.Method},
                               {"ok", true},
                               {"restart_initiated", true}});
  };
  return reply;
}

localctl::RestartOutcome restartAgentForPeer(App& app) {
  localctl::RestartOptions opts;
  opts.InstallDir = app.paths.installDir;
  opts.runner = &app.runner;
  return localctl::RestartAgent(opts);
}

}  // namespace vt
