// The stand-in osascript's "display notification" on a desktop (vt-standin-desktop notify): the
// desktop's notification service where there is one, else a small window of our own that goes
// away by itself.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>

namespace standin {

// The freedesktop notification service's bus name, which is also its interface, and its path.
inline const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
inline const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");

// Hands the notice to the freedesktop notification service on bus (the session bus); false when
// there is no bus, no service, or it did not take the notice within a few seconds.
bool postToNotificationService(const QDBusConnection& bus, const QString& title, const QString& text);

// The notice as a service that reads markup in the body wants it: &, < and > escaped.
QString notificationBody(const QString& text, bool serviceReadsMarkup);

// A frameless window in the top right corner of the screen with the title and the text, which
// closes after lifetime or on a click, and never takes the keyboard from the person.
class NoticeWindow : public QWidget {
 public:
  NoticeWindow(const QString& title, const QString& text, std::chrono::milliseconds lifetime);

  // Runs on a click on the window, before it closes.
  void setOnClick(std::function<void()> onClick) { onClick_ = std::move(onClick); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::function<void()> onClick_;
};

}  // namespace standin
