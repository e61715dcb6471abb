// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/agent_commands.h"

#include "app.h"

namespace vt {

// Each dispatch variant replies with empty text and the error "not available", so
// CommandReply::ok() is false; the two void calls return without acting.
CommandReply runAgentDispatchCommandResultWithTimeout(App&, const std::string&, const std::string&, std::chrono::milliseconds) { return {"", "not available"}; }
CommandReply runAgentDispatchCommandResult(App&, const std::string&, const std::string&) { return {"", "not available"}; }
void runAgentDispatchCommand(App&, const std::string&, const std::string&) {}
void runApprovedCommand(App&, const std::string&, const std::string&) {}

}  // namespace vt
