// Clickable notifications through the desktop's notification service (the freedesktop.org one,
// on the session bus): on this platform that is where an application's notices belong, as they
// belong to the notification centre on a Mac. A click comes back as the service's ActionInvoked
// signal. Everything here runs on the thread of the object (the GUI thread).
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <map>

namespace vt::platform {

class DesktopNotifications final : public QObject {
  Q_OBJECT

 public:
  DesktopNotifications(const QDBusConnection& bus, QObject* parent);

  // Hands the notice to the service and returns at once. clicked (empty for a plain notice) runs
  // when the person clicks the notice, at most once. unavailable runs instead of showing it when
  // there is no service, when the notice is clickable and the service cannot tell of clicks, or
  // when the service does not take it within a few seconds: the caller shows it another way.
  void post(const QString& title, const QString& body, std::function<void()> clicked,
            std::function<void()> unavailable);

 private Q_SLOTS:
  void actionInvoked(uint id, const QString& action);
  void notificationClosed(uint id, uint reason);

 private:
  void notify(const QString& title, const QString& body, bool markup, std::function<void()> clicked,
              std::function<void()> unavailable);

  QDBusConnection bus_;
  // The clickable notices the service holds, by its id; the oldest go first beyond a few.
  std::map<uint, std::function<void()>> clickable_;
};

}  // namespace vt::platform
