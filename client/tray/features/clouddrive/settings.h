// The dialog side of cloud drives: the settings chooser behind "Settings...", the drive action
// chooser, the cache settings dialog, connection-policy changes and the agent's log viewer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "services/drive_status.h"

namespace vt {
struct App;

// "Vantor Agent Settings": the one area "Cloud Drives" leads to the drive settings.
void openAgentSettings(App& app);
// Choose a drive, then one action for it.
void openCloudDriveSettings(App& app);

// "<name or id> — <protocol> — Connected|Disconnected".
std::string cloudDriveSettingsDriveLabel(const cloudDriveSnap& s);
// The chooser entries for the drives, in file order; a label that stands earlier in the list gets
// " (2)", " (3)" ... so that each entry names exactly one drive.
std::vector<std::string> cloudDriveSettingsDriveLabels(const std::vector<cloudDriveSnap>& drives);
// The position of the chosen entry, or nothing when no entry matches the answer.
std::optional<size_t> cloudDriveChosenIndex(const std::vector<std::string>& labels,
                                            const std::string& answer);
std::string cloudDriveSettingsSummary(const cloudDriveSnap& s);
// The actions offered for a drive, in order.
std::vector<std::string> cloudDriveSettingsActions(const cloudDriveSnap& s);

// The leading decimal integer of a typed answer: blank or not a number gives 0; a number that does
// not fit 64 bits gives nothing.
std::optional<int64_t> parseLeadingInt(std::string_view answer);

// The seven cache prompts, then the POST to /cloud-drive/cache-config. A Cancel sends nothing. A
// number out of range (or too large to hold) is asked for again at once, with the reason; the
// value the agent stored is accepted as it is.
void openCacheSettings(App& app, const cloudDriveSnap& drive);
// One policy change (payload keys plus drive_id) posted to /cloud-drive/policy; the result is notified.
void postCloudDrivePolicy(App& app, const json::Json& payload, const cloudDriveSnap& drive);

// The viewer's address on the agent (base is the agent's base address).
std::string cloudDriveLogViewerURL(const std::string& base, const std::string& driveID,
                                   const std::string& token);
// Opens the log viewer in the browser. The token never appears on a command line: the browser is
// handed a private launcher page (mode 0600, removed after a minute) that forwards to the viewer.
void openCloudDriveLogs(App& app, const std::string& driveID);

}  // namespace vt
