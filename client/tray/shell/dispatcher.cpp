// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/dispatcher.h"

#include "app.h"

namespace vt {

void handleClicks(App&) {}

}  // namespace vt
