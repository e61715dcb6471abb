// Notifications: the throttled one, the immediate one, and the clickable native one.
#pragma once

#include <string>

namespace vt {
struct App;

// The throttle alone: true (and recorded) when a notification with this title and text may show
// now; false when it is dropped. Takes notifMu for the decision only.
bool notificationPassesThrottle(App& app, const std::string& title, const std::string& text);
// Drops a repeat of the same title and text within 5 minutes and any notification within 30 s
// of the previous one; otherwise posts through osascript and waits for it.
void showNotification(App& app, const std::string& title, const std::string& text);
// The outcome of an action the user started: it always reaches the user (the throttle would drop
// it within 30 s of the action's own start notice), and it counts as the last notification.
// Waits for osascript.
void showOutcomeNotification(App& app, const std::string& title, const std::string& text);
// Posts at once, without the throttle; waits for osascript.
void showNotificationImmediate(App& app, const std::string& title, const std::string& text);
// A clickable native notification; a click opens url only when it is on the configured server.
// Returns at once.
void showActionableNotification(App& app, const std::string& title, const std::string& body,
                                const std::string& url);
}  // namespace vt
