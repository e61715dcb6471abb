#include "platform/qt/desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace vt::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
// The service answers at once when it is there; a notice never waits longer than this for it.
constexpr int kCallTimeoutMs = 3000;
// Notices stay clickable while the service holds them; a service that never says they closed
// cannot make this list grow without end.
constexpr size_t kClickableKept = 32;
// The action a click on the notice itself invokes.
const QString kDefaultAction = QStringLiteral("default");

QDBusMessage methodCall(const QString& method, const QVariantList& args = {}) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kService, method);
  m.setArguments(args);
  return m;
}

}  // namespace

DesktopNotifications::DesktopNotifications(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {
  if (!bus_.isConnected()) return;
  bus_.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
               SLOT(actionInvoked(uint, QString)));
  bus_.connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this,
               SLOT(notificationClosed(uint, uint)));
}

void DesktopNotifications::post(const QString& title, const QString& body, std::function<void()> clicked,
                                std::function<void()> unavailable) {
  if (!bus_.isConnected()) {
    unavailable();
    return;
  }
  // Asked each time: the service may have come, gone or changed since the last notice.
  auto* caps = new QDBusPendingCallWatcher(
      bus_.asyncCall(methodCall(QStringLiteral("GetCapabilities")), kCallTimeoutMs), this);
  connect(caps, &QDBusPendingCallWatcher::finished, this,
          [this, title, body, clicked = std::move(clicked),
           unavailable = std::move(unavailable)](QDBusPendingCallWatcher* call) mutable {
            call->deleteLater();
            const QDBusPendingReply<QStringList> reply = *call;
            if (reply.isError()) {
              unavailable();
              return;
            }
            const QStringList capabilities = reply.value();
            if (clicked && !capabilities.contains(QStringLiteral("actions"))) {
              unavailable();
              return;
            }
            notify(title, body, capabilities.contains(QStringLiteral("body-markup")), std::move(clicked),
                   std::move(unavailable));
          });
}

void DesktopNotifications::notify(const QString& title, const QString& body, bool markup,
                                  std::function<void()> clicked, std::function<void()> unavailable) {
  // The tray's texts are never markup: a service that reads markup in the body gets them escaped.
  const QStringList actions = clicked ? QStringList{kDefaultAction, QStringLiteral("Open")} : QStringList();
  const QDBusMessage m = methodCall(QStringLiteral("Notify"),
                                    {QStringLiteral("Vantor Agent"), 0u, QString(), title,
                                     markup ? body.toHtmlEscaped() : body, actions, QVariantMap(), -1});
  auto* sent = new QDBusPendingCallWatcher(bus_.asyncCall(m, kCallTimeoutMs), this);
  connect(sent, &QDBusPendingCallWatcher::finished, this,
          [this, clicked = std::move(clicked),
           unavailable = std::move(unavailable)](QDBusPendingCallWatcher* call) mutable {
            call->deleteLater();
            const QDBusPendingReply<uint> reply = *call;
            if (reply.isError()) {
              unavailable();
              return;
            }
            if (!clicked) return;
            clickable_[reply.value()] = std::move(clicked);
            if (clickable_.size() > kClickableKept) clickable_.erase(clickable_.begin());
          });
}

void DesktopNotifications::actionInvoked(uint id, const QString& action) {
  if (action != kDefaultAction) return;
  auto it = clickable_.find(id);
  if (it == clickable_.end()) return;  // another application's notice, or one clicked already
  const std::function<void()> clicked = std::move(it->second);
  clickable_.erase(it);
  clicked();
}

void DesktopNotifications::notificationClosed(uint id, uint) { clickable_.erase(id); }

}  // namespace vt::platform
