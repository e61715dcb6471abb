// Security actions carried out by the local agent (scans, checks) and their receipts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace vt {
struct App;

// The label of an allowed action key, or empty for a key outside the allow-list.
std::string securityActionLabel(const std::string& key);

struct SecurityCommandRecord {
  int64_t commandID = 0;    // command_id
  std::string completedAt;  // completed_at
  int64_t exitCode = 0;     // exit_code
};

inline void decodeFields(json::Fields& f, SecurityCommandRecord& r) {
  f("command_id", r.commandID)("completed_at", r.completedAt)("exit_code", r.exitCode);
}

// The finished record of the command in status.json's last_commands (the last one wins).
std::optional<SecurityCommandRecord> securityActionReceipt(const std::string& statusText, int64_t commandID);

// Sends the action to the agent and reports the outcome; runs on the caller's task.
void doSecurityAction(App& app, const std::string& action);
// Watches status.json every 5 s for the command's receipt until the limit has passed.
void watchSecurityActionReceipt(App& app, int64_t commandID, const std::string& label, Duration limit);

}  // namespace vt
