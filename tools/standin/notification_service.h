// The desktop's notification service (freedesktop.org's, on a session bus) as the demo and the
// end-to-end harness run it beside the tray (vt-standin-desktop notifications): where the tray's
// clickable notices go on this platform. Each notice it is handed is recorded as one JSON line
// appended to the file in which the stand-in macOS programs record their calls:
//
//   {"service":"org.freedesktop.Notifications","app":"Vantor Agent","title":"...","body":"...",
//    "actions":["default","Open"],"id":1,"time_ms":...}
//
// When told to show them, it shows each in the small notice window; a click there is a click on
// the notice, which it tells the sender of (ActionInvoked "default") when the notice offers that.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>

namespace standin {

class NoticeWindow;

class NotificationService : public QDBusVirtualObject {
 public:
  NotificationService(QString logPath, bool show);
  ~NotificationService() override;
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Takes the service's name and object on bus; false when the name is taken or there is no bus.
  bool registerOn(QDBusConnection bus);

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  void show(uint id, const QString& title, const QString& body, bool clickable);
  // Takes the notice off the screen without a word to its sender.
  void forget(uint id);
  void signalClosed(uint id, uint reason);

  QString logPath_;
  bool show_;
  QDBusConnection bus_{QString()};
  uint lastID_ = 0;
  std::map<uint, NoticeWindow*> shown_;
};

// One notice as recorded: a JSON line, each text cut to 4096 characters and the actions to 16.
QByteArray noticeRecord(const QString& app, const QString& title, const QString& body,
                        const QStringList& actions, uint id, int64_t timeMs);

}  // namespace standin
