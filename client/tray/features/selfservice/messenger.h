// Messenger: polls the server for new chat notifications, shows them, and opens the Messenger
// window (a browser in application mode on a one-time session address).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace vt {
struct App;

// The largest reply read from the server, of the notification poll and of the session request.
inline constexpr size_t kMessengerReplyCap = 1u << 20;

struct MessengerNotification {
  int64_t id = 0;
  int64_t conversationID = 0;
  int64_t messageID = 0;
  std::string notificationType;
  std::string title;
  std::string body;
};

inline void decodeFields(json::Fields& f, MessengerNotification& n) {
  f("id", n.id)("conversation_id", n.conversationID)("message_id", n.messageID)(
      "notification_type", n.notificationType)("title", n.title)("body", n.body);
}

struct MessengerNotificationsResponse {
  std::vector<MessengerNotification> notifications;
};

inline void decodeFields(json::Fields& f, MessengerNotificationsResponse& r) {
  f("notifications", r.notifications);
}

// What a notification is remembered by: its id, or (without one) its content.
std::string messengerIdentity(const MessengerNotification& n);
// Remembers an identity; beyond 512 the oldest is forgotten. Caller holds messengerNotifyMu.
void rememberMessengerIdentityLocked(App& app, const std::string& identity);
bool messengerSeenLocked(App& app, const std::string& identity);

void pollMessengerNotifications(App& app);
void logMessengerConfigMissing(App& app, bool server, bool key, bool hostname);
void openMessengerForNotifications(App& app, const std::vector<MessengerNotification>& fresh);
// Opens the Messenger window for a click of the user's: a failure is told at once.
void openMessenger(App& app);
// The same for the poller: a failure keeps showNotification's limits, so that a failing server
// never crowds out the messages that arrive meanwhile.
void openMessengerFromPoller(App& app);
void openAppWindow(App& app, const std::string& address);
bool launchAppMode(App& app, const std::string& address);
// Starts the poller for the life of the tray on the first call, later calls do nothing; a start
// the system refuses is kept and tried again by the ready sequence (App::goForLife).
void startMessengerNotifyLoop(App& app);
void messengerNotifyLoop(App& app);

}  // namespace vt
