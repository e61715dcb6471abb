// Repair of the NetBird daemon: the agent first, then an administrator-privileged shell script.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "services/vpn_state.h"

namespace vt {
struct App;

// Asks the agent to restart NetBird; on any failure but a 200 restarts it directly through
// osascript with administrator privileges. One repair at a time; reports through notifications.
void triggerNetbirdRepair(App& app);

// The NetBird client for the repair: the fixed candidates, then a login shell's search path.
// Empty when not found.
std::string findNetbirdForRepair(App& app);
using RepairStat = std::function<int(const std::string& path, struct stat& st)>;
// Why root must not run the client at path (empty when it may): it must be an absolute path to a
// regular file (links resolved) owned by root and writable by no one else, in folders that only
// root may change (owned by root and writable by no one else, or sticky like /tmp). statFn
// examines a path (empty: stat(2)). *resolved gets the path with its links resolved.
std::string repairClientProblem(const std::string& path, const RepairStat& statFn, std::string* resolved);
// The text as one single-quoted shell word.
std::string shellSingleQuote(const std::string& text);
// The whole repair script. It prints the daemon's status with the client at clientPath, or, when
// that is empty, says that step was skipped and why (skipReason).
std::string vpnRepairScript(const std::string& clientPath, const std::string& skipReason = {},
                            const VPNRepairPlaces& places = {});
// The AppleScript that runs the script at scriptPath with administrator privileges.
std::string vpnRepairAppleScript(const std::string& scriptPath);
// Where the repair's log goes: a file of this user's own.
std::string vpnRepairLogPath(App& app);

}  // namespace vt
