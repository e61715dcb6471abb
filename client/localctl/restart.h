// Restarting the agent's launchd service: unprivileged kickstarts under each known label first,
// then one administrator-authenticated restart that reinstalls the service definition if needed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/runner.h"

namespace localctl {

// Runs a program to completion. Returns its failure (start error or non-zero exit), empty on success.
class Commander {
 public:
  virtual ~Commander() = default;
  virtual std::string Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Real processes, output discarded. The time-out ends the program (and what it started) so a
// hung launchctl or an unanswered password dialog never holds the caller forever.
class ExecCommander final : public Commander {
 public:
  explicit ExecCommander(vt::CommandRunner* runner = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::minutes(1));
  std::string Run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  vt::CommandRunner* runner_;
  std::chrono::milliseconds timeout_;
};

// How the agent service is installed. Labels and the property list go into a root shell script,
// so they are checked against a plain character set before anything runs.
struct LaunchdConfig {
  std::string currentLabel = "com.vantor.agent";
  std::string legacyLabel = "com.qmr.agent";
  std::string alternateLabel = "com.vantor.vt-agent";
  std::string plistPath = "/Library/LaunchDaemons/com.vantor.agent.plist";
};

struct RestartOptions {
  std::string InstallDir;  // not used by the restart itself
  LaunchdConfig launchd;
  // Used for every program when set; else ExecCommanders over runner (nullptr: real processes).
  Commander* commander = nullptr;
  vt::CommandRunner* runner = nullptr;
  std::chrono::milliseconds kickstartTimeout = std::chrono::minutes(1);
  // Covers the user's time in the authentication dialog.
  std::chrono::milliseconds adminTimeout = std::chrono::minutes(5);
};

struct RestartResult {
  std::string Method;  // "launchctl" or "launchctl-admin"
  std::string Message;
};

struct RestartOutcome {
  RestartResult result;  // empty when error is set
  std::string error;
  bool ok() const { return error.empty(); }
};

// Blocks for as long as the programs run; callers run it on a task of their own.
RestartOutcome RestartAgent(const RestartOptions& options);

// The statement handed to osascript for the administrator restart (exposed for tests).
std::string AdminRestartStatement(const LaunchdConfig& cfg);

}  // namespace localctl
