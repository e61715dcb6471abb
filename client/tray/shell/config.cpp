// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/config.h"

#include "app.h"

namespace vt {

void loadConfig(App&) {}
AgentConfig getConfig(App&) { return {}; }
void loadTrayConfig(App&) {}

}  // namespace vt
