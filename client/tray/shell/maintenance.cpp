// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/maintenance.h"

#include "app.h"

namespace vt {

void triggerSync(App&) {}
void forceRefresh(App&) {}
void openLogs(App&) {}
void buildSupportBundle(App&) {}
void restartAgent(App&) {}
void openAgentManager(App&, const std::string&) {}
void openCleaningAgent(App&) {}

}  // namespace vt
