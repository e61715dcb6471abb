// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/contextual.h"

#include "app.h"

namespace vt {

void updateContextualItemsLocked(App&) {}
void updateInfoPanelLocked(App&) {}
std::string rebootDurationLabel(int64_t) { return {}; }

}  // namespace vt
