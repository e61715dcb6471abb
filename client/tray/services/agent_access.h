// The agent's address and token rules as one tray context sees them: its configured agent base
// address and its own environment (which decides the agent's install directory, and so the token).
#pragma once

#include "localctl/agent_client.h"
#include "localctl/install_dir.h"

namespace vt {
struct App;
}

namespace ipc {

localctl::Host agentHost(vt::App& app);
localctl::AgentAccess agentAccess(vt::App& app);

}  // namespace ipc
