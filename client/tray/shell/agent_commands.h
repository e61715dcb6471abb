// Running agent commands ("__NAME__") through the agent's /run-command, and shell commands.
#pragma once

#include <chrono>
#include <string>

namespace vt {
struct App;

struct CommandReply {
  std::string text;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

CommandReply runAgentDispatchCommandResultWithTimeout(App& app, const std::string& label,
                                                      const std::string& command,
                                                      std::chrono::milliseconds timeout);
CommandReply runAgentDispatchCommandResult(App& app, const std::string& label, const std::string& command);
void runAgentDispatchCommand(App& app, const std::string& label, const std::string& command);
void runApprovedCommand(App& app, const std::string& label, const std::string& command);
}  // namespace vt
