// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/ready.h"

#include "app.h"

namespace vt {

void onReady(App&) {}
void refreshLoop(App&) {}
void startTrayPopupWatcher(App&) {}

}  // namespace vt
