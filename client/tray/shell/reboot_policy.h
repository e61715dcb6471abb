// Reboot policy from the server, reboot-now and deferrals.
#pragma once

#include <string>

namespace vt {
struct App;

void refreshRebootPolicy(App& app);
void handleRebootNeeded(App& app);
void handleRebootDefer(App& app, int index);
}  // namespace vt
