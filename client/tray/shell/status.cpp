// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/status.h"

#include "app.h"

namespace vt {

// Both accessors return empty strings, and setRebootFieldsFrom copies nothing.
std::string AgentStatus::EffectiveVersion() const { return {}; }
std::string AgentStatus::EffectiveState() const { return {}; }
void AgentStatus::setRebootFieldsFrom(const AgentStatus&) {}
// Always yields nullopt, the case a caller sees when netbird_status.json cannot be read.
std::optional<TrayNetbirdStatus> readNetbirdStatusFile(App&) { return std::nullopt; }
void refreshStatus(App&) {}
CheckinAge checkinAgeFrom(const AgentStatus&, TimePoint) { return {}; }
std::string humanizeDuration(Duration) { return {}; }
std::string targetAgentVersion(App&, const AgentStatus*) { return {}; }
// No upgrade is reported as pending, and targetAgentVersion above is empty too.
bool upgradePending(App&, const AgentStatus*) { return false; }

}  // namespace vt
