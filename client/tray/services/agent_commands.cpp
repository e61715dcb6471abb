#include "services/agent_commands.h"

#include "base/json.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "localctl/agent_client.h"
#include "services/agent_access.h"
#include "services/app.h"
#include "services/notifications.h"

namespace vt {

namespace {

constexpr std::chrono::milliseconds kDefaultCommandTimeout{60'000};
constexpr std::chrono::seconds kShellTimeout{60};
constexpr size_t kOutputLimit = 240;
// What is kept of a shell command's output (only kOutputLimit bytes are shown), and of an agent
// reply; a command's text in the log is cut at kLoggedCommandLimit.
constexpr size_t kShellOutputCap = 64 * 1024;
constexpr size_t kAgentReplyCap = 1024 * 1024;
constexpr size_t kLoggedCommandLimit = 1024;
constexpr const char* kAsyncPrefixes[] = {"__CLOUD_DRIVE_MOUNT__", "__CLOUD_DRIVE_UNMOUNT__",
                                          "__CLOUD_DRIVE_RECONNECT__", "__CLOUD_DRIVE_REPAIR__"};

}  // namespace

std::chrono::milliseconds cloudDriveDispatchTimeout(std::string_view command) {
  if (isAsyncCloudDriveCommand(command)) return std::chrono::minutes(10);
  if (hasPrefix(command, "__CLOUD_DRIVE_")) return std::chrono::seconds(90);
  return kDefaultCommandTimeout;
}

bool isAsyncCloudDriveCommand(std::string_view command) {
  for (const char* p : kAsyncPrefixes) {
    if (hasPrefix(command, p)) return true;
  }
  return false;
}

std::string shortenCommandOutput(std::string_view output) {
  const std::string out = trimSpace(output);
  return out.size() > kOutputLimit ? oneLineExcerpt(out, kOutputLimit - 3) : escapeControls(out);
}

std::string shellCommandMessage(const std::string& label, const CommandResult& result) {
  if (result.timedOut) return label + " timed out after 60s.";
  std::string out = shortenCommandOutput(result.output);
  // A notice is one line: the output follows the error on it.
  if (!result.ok()) return label + " failed: " + result.error + (out.empty() ? "" : " — " + out);
  return label + ": " + (out.empty() ? std::string("done.") : out);
}

CommandReply runAgentDispatchCommandResultWithTimeout(App& app, const std::string& /*label*/,
                                                      const std::string& command,
                                                      std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultCommandTimeout;
  json::Json body = json::Json::object();
  body["cmd"] = command;
  localctl::AgentRequest built = localctl::NewAgentRequest(
      "POST", "/run-command", body.dump(-1, ' ', false, json::Json::error_handler_t::replace),
      ipc::agentAccess(app));
  if (!built.ok()) return {"", built.error};
  built.request.timeout = timeout;
  built.request.maxBody = kAgentReplyCap;
  HttpResponse resp = app.http.send(built.request);
  if (!resp.ok()) return {"", "agent not responding on localhost:48620"};
  std::string text = trimSpace(resp.body);
  if (resp.status >= 200 && resp.status <= 299) return {text, ""};
  // The agent's own reason phrase, as it sent it ("exit 418 I'm a teapot"; "exit 418" without one).
  if (text.empty()) text = trimSpace("exit " + std::to_string(resp.status) + " " + resp.reason);
  return {text, oneLineExcerpt(text, kOutputLimit)};
}

CommandReply runAgentDispatchCommandResult(App& app, const std::string& label, const std::string& command) {
  return runAgentDispatchCommandResultWithTimeout(app, label, command, cloudDriveDispatchTimeout(command));
}

void runAgentDispatchCommand(App& app, const std::string& label, const std::string& command) {
  if (isAsyncCloudDriveCommand(command) && app.commandRoutes.longDriveAction) {
    // Long drive actions report their progress and outcome themselves.
    app.commandRoutes.longDriveAction(app, label, command);
    return;
  }
  CommandReply reply = runAgentDispatchCommandResult(app, label, command);
  if (!reply.ok()) {
    showOutcomeNotification(app, "Vantor Agent", label + " failed: " + reply.error);
    return;
  }
  if (hasPrefix(command, "__CLOUD_DRIVE_") && app.commandRoutes.driveCommandDone)
    app.commandRoutes.driveCommandDone(app);
}

void runApprovedCommand(App& app, const std::string& label, const std::string& command) {
  // The command comes from the server: one line in the log whatever it holds.
  logf("Running approved action %s: %s", quoteQ(label).c_str(),
       oneLineExcerpt(command, kLoggedCommandLimit).c_str());
  if (command.size() >= 2 && hasPrefix(command, "__")) {
    runAgentDispatchCommand(app, label, command);
    return;
  }
  // Menu commands that are not agent words are shell text written by an administrator:
  // running them through the shell is the point. The runner ends the whole process group at
  // the limit, so nothing the command started outlives it.
  CommandSpec job;
  job.program = "sh";
  job.args = {"-c", command};
  job.timeout = kShellTimeout;
  job.combineOutput = true;
  job.maxOutput = kShellOutputCap;
  CommandResult result = app.runner.run(job);
  showOutcomeNotification(app, "Vantor Agent", shellCommandMessage(label, result));
}

}  // namespace vt
