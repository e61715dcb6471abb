// Repair of the NetBird daemon: the agent first, then an administrator-privileged shell script.
#pragma once

#include <sys/types.h>

#include <string>

namespace vt {
struct App;

// Asks the agent to restart NetBird; on any failure but a 200 restarts it directly through
// osascript with administrator privileges. One repair at a time; reports through notifications.
void triggerNetbirdRepair(App& app);

// The NetBird client for the repair: the fixed candidates, then a login shell's search path.
// Empty when not found.
std::string findNetbirdForRepair(App& app);
// Why root must not run the client at path (empty when it may): it must be an absolute path to a
// regular file (links resolved) owned by owner and writable by no one else. *resolved gets the
// path with its links resolved.
std::string repairClientProblem(const std::string& path, uid_t owner, std::string* resolved);
// The text as one single-quoted shell word.
std::string shellSingleQuote(const std::string& text);
// The whole repair script for the client at clientPath.
std::string vpnRepairScript(const std::string& clientPath);
// The AppleScript that runs the script at scriptPath with administrator privileges.
std::string vpnRepairAppleScript(const std::string& scriptPath);
// Where the repair's log goes: a file of this user's own.
std::string vpnRepairLogPath(App& app);

}  // namespace vt
