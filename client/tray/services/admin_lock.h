// Admin lock: a maintenance password unlocks admin-only entries for five minutes.
#pragma once

#include <string>

namespace vt {
struct App;

void handleAdminUnlock(App& app);
// True while unlocked; otherwise starts the warning notification on a background task.
bool adminCheckOrWarn(App& app);
// The same for an entry that was offered as unlocked (drawn while admin mode was on, or named as an
// admin action in a chooser): the warning is the click's only answer, so it takes the path of
// user-started outcomes, recorded in the throttle but never dropped by it.
bool adminCheckOrWarnNow(App& app);
// Remaining unlock time as short text. Takes stateMu.
std::string adminRemaining(App& app);
// Unlocked = adminUnlocked and now before adminUntil. The caller holds stateMu.
bool adminUnlockedLocked(App& app);
void adminLockWatcher(App& app);
}  // namespace vt
