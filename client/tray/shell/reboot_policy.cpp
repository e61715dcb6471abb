// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/reboot_policy.h"

#include "app.h"

namespace vt {

void refreshRebootPolicy(App&) {}
void handleRebootNeeded(App&) {}
void handleRebootDefer(App&, int) {}

}  // namespace vt
