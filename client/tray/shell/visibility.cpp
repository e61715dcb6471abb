// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/visibility.h"

#include "app.h"

namespace vt {

void applyVisibilityPolicy(App&) {}

}  // namespace vt
