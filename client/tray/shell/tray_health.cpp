// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/tray_health.h"

#include "app.h"

namespace vt {

void mergeTrayHealthIntoStatusAt(App&, const std::string&, const std::string&, bool) {}
void trayWatchdogLoop(App&) {}

}  // namespace vt
