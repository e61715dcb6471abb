/*
 * Records notifications by treating the native status-item pointer as a NotificationBridgeFake.
 * click replays a recorded notification's context and URL into the portable click handler. A mutex
 * guards the list.
 */
#include "support/bridge/notification_bridge_fake.h"

#include "platform/native_bridge.h"

namespace vt::test {

void NotificationBridgeFake::record(Shown s) {
  std::lock_guard lock(mu_);
  shown_.push_back(std::move(s));
}

std::vector<NotificationBridgeFake::Shown> NotificationBridgeFake::shown() {
  std::lock_guard lock(mu_);
  return shown_;
}

// The entry is copied under the lock and the handler is called after releasing it; the handler may
// show a new notification, which enters record and takes the same lock.
void NotificationBridgeFake::click(size_t i) {
  Shown s;
  {
    std::lock_guard lock(mu_);
    // An index past the recorded notifications does nothing.
    if (i >= shown_.size()) return;
    s = shown_[i];
  }
  vt_tray_notification_clicked(s.ctx, s.url.c_str());
}

}  // namespace vt::test

extern "C" void vt_tray_show_actionable_notification(void* statusItem, void* ctx, const char* title,
                                                     const char* body, const char* url) {
  // With no status item nothing is recorded; null texts get the defaults shown.
  if (!statusItem) return;
  static_cast<vt::test::NotificationBridgeFake*>(statusItem)
      ->record({ctx, title ? title : "Vantor Agent", body ? body : "", url ? url : ""});
}
