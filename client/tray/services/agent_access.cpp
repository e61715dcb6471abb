/*
 * Fills the agent access from one App. The environment lookup captures app by reference, so the
 * Host must not outlive it, and tests using Env::fromMap decide the token directory.
 */
#include "services/agent_access.h"

#include "services/app.h"

namespace ipc {

localctl::Host agentHost(vt::App& app) {
  localctl::Host host;
  host.env = [&app](const std::string& name) { return app.env.get(name); };
  return host;
}

localctl::AgentAccess agentAccess(vt::App& app) {
  localctl::AgentAccess access;
  access.base = app.endpoints.agentBase;
  access.host = agentHost(app);
  return access;
}

}  // namespace ipc
