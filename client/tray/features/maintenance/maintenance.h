// Maintenance actions of the built-in and server-driven menus.
#pragma once

#include <string>

namespace vt {
struct App;

void triggerSync(App& app);
void forceRefresh(App& app);
void openLogs(App& app);
void buildSupportBundle(App& app);
void restartAgent(App& app);
void openAgentManager(App& app, const std::string& section);
void openCleaningAgent(App& app);
}  // namespace vt
