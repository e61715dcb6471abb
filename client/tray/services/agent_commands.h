// Running agent commands ("__NAME__") through the agent's /run-command, and shell commands.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/runner.h"

namespace vt {
struct App;

struct CommandReply {
  // The agent's whole reply, trimmed (a refusal's body too, for callers that read its JSON).
  std::string text;
  // Empty on success; otherwise what a notice may show: one line, at most 240 bytes and "...".
  std::string error;
  bool ok() const { return error.empty(); }
};

// Where agent commands that belong to a feature go (App::commandRoutes); set before the ready
// sequence runs. Unset, such a command runs like any other.
struct AgentCommandRoutes {
  // A long cloud-drive action (mount, unmount, reconnect, repair), handed over to run on its own
  // and report its progress and outcome itself.
  std::function<void(App&, const std::string& label, const std::string& command)> longDriveAction;
  // After any other cloud-drive command the agent took: the drive rows are drawn again.
  std::function<void(App&)> driveCommandDone;
};

CommandReply runAgentDispatchCommandResultWithTimeout(App& app, const std::string& label,
                                                      const std::string& command,
                                                      std::chrono::milliseconds timeout);
CommandReply runAgentDispatchCommandResult(App& app, const std::string& label, const std::string& command);
void runAgentDispatchCommand(App& app, const std::string& label, const std::string& command);
void runApprovedCommand(App& app, const std::string& label, const std::string& command);

// Time-out class of an agent command: 600 s for the long cloud-drive actions (mount, unmount,
// reconnect, repair), 90 s for the other cloud-drive commands, 60 s for everything else.
std::chrono::milliseconds cloudDriveDispatchTimeout(std::string_view command);
// The long cloud-drive actions, which are handed over to run asynchronously.
bool isAsyncCloudDriveCommand(std::string_view command);

// The notification text for a finished shell command of a menu entry.
std::string shellCommandMessage(const std::string& label, const CommandResult& result);
// Trimmed and on one line (control characters escaped); over 240 bytes: cut to at most 237 bytes,
// never inside a character, and "...".
std::string shortenCommandOutput(std::string_view output);
}  // namespace vt
