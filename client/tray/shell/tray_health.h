// The tray's health reports to the agent, with a fallback merge into status.json, and the watchdog.
#pragma once

#include <string>

namespace vt {
struct App;

void mergeTrayHealthIntoStatusAt(App& app, const std::string& url, const std::string& statusPath,
                                 bool watchdogIncluded);
void trayWatchdogLoop(App& app);
}  // namespace vt
