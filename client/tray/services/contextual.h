// Contextual items (update, reboot, deferrals, restart) and the Diagnostics info rows.
#pragma once

#include <cstdint>
#include <string>

namespace vt {
struct App;

void updateContextualItemsLocked(App& app);
void updateInfoPanelLocked(App& app);
std::string rebootDurationLabel(int64_t minutes);
}  // namespace vt
