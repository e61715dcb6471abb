// Admin lock: a maintenance password unlocks admin-only entries for five minutes.
#pragma once

#include <string>

namespace vt {
struct App;

void handleAdminUnlock(App& app);
// True while unlocked; otherwise starts the warning notification on a background task. The
// warning is the click's only answer, so it is never dropped by the throttle.
bool adminCheckOrWarn(App& app);
// Remaining unlock time as short text. Takes stateMu.
std::string adminRemaining(App& app);
// Unlocked = adminUnlocked and now before adminUntil. The caller holds stateMu.
bool adminUnlockedLocked(App& app);
void adminLockWatcher(App& app);
}  // namespace vt
