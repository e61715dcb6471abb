// The peer recovery routes: /health (the tray is alive), /status (with the agent's status file)
// and /restart-agent (one agent restart at a time). They run behind the guards only.
#pragma once

#include <functional>

#include "localctl/restart.h"
#include "features/peer/peer_request.h"

namespace vt {

struct App;

PeerReply peerHandleHealth(App& app, const PeerRequest& req);
// fullStatus: the caller proved it holds the agent's key, so it gets the whole status file;
// other callers get the fields that tell whether the agent is stuck.
PeerReply peerHandleStatus(App& app, const PeerRequest& req, bool fullStatus);
// Claims the restart and hands back a deferred reply that performs it.
PeerReply peerHandleRestartAgent(App& app, const PeerRequest& req);

// localctl::RestartAgent with the install directory, as the menu's Restart Agent does.
localctl::RestartOutcome restartAgentForPeer(App& app);

}  // namespace vt
