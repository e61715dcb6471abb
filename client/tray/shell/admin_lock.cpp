// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/admin_lock.h"

#include "app.h"

namespace vt {

void handleAdminUnlock(App&) {}
bool adminCheckOrWarn(App&) { return false; }
std::string adminRemaining(App&) { return {}; }
bool adminUnlockedLocked(App&) { return false; }
void adminLockWatcher(App&) {}

}  // namespace vt
