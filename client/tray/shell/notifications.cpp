// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/notifications.h"

#include "app.h"

namespace vt {

void showNotification(App&, const std::string&, const std::string&) {}
void showNotificationImmediate(App&, const std::string&, const std::string&) {}
void showActionableNotification(App&, const std::string&, const std::string&, const std::string&) {}

}  // namespace vt
