// Clickable notifications on this platform, on the GUI thread: through the desktop's notification
// service where there is one, which tells of a click; else as the Qt status item's message
// (QSystemTrayIcon::showMessage), whose messageClicked signal tells of it. Qt itself hands its
// messages to that service only when the status item lives on the session bus too, not when it
// sits in an XEmbed tray host.
#include <QByteArray>
#include <QDBusConnection>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>

#include "platform/native_bridge.h"
#include "platform/qt/desktop_notifications.h"
#include "systray/qt/qt_tray_view.h"

namespace {

constexpr const char* kHostName = "vtNotificationHost";

// Lives as a child of the status icon, so it goes away with it. A status icon shows one message
// at a time and messageClicked carries nothing, so the host keeps the URL and context of the
// message on screen; the service tells which notice was clicked, so each keeps its own.
class NotificationHost final : public QObject {
 public:
  explicit NotificationHost(QSystemTrayIcon* icon)
      : QObject(icon),
        icon_(icon),
        service_(new vt::platform::DesktopNotifications(QDBusConnection::sessionBus(), this)) {
    setObjectName(kHostName);
    connect(icon, &QSystemTrayIcon::messageClicked, this, [this] { clicked(); });
  }

  static NotificationHost* of(QSystemTrayIcon* icon) {
    auto* found = icon->findChild<QObject*>(kHostName, Qt::FindDirectChildrenOnly);
    if (found) return static_cast<NotificationHost*>(found);
    return new NotificationHost(icon);
  }

  void deliver(void* ctx, const QString& title, const QString& body, const QString& url) {
    std::function<void()> open;
    // A notice without a URL stays a plain notice.
    if (!url.isEmpty())
      open = [ctx, url] {
        const QByteArray u = url.toUtf8();
        vt_tray_notification_clicked(ctx, u.constData());
      };
    service_->post(title, body, std::move(open),
                   [this, ctx, title, body, url] { showMessage(ctx, title, body, url); });
  }

 private:
  void showMessage(void* ctx, const QString& title, const QString& body, const QString& url) {
    ctx_ = ctx;
    url_ = url;
    icon_->showMessage(title, body, QSystemTrayIcon::Information);
  }

  void clicked() {
    // A message without a URL stays a plain message.
    if (url_.isEmpty()) return;
    const QByteArray url = url_.toUtf8();
    void* ctx = ctx_;
    url_.clear();  // a clicked message is gone from the screen
    vt_tray_notification_clicked(ctx, url.constData());
  }

  QSystemTrayIcon* icon_;
  vt::platform::DesktopNotifications* service_;
  void* ctx_ = nullptr;
  QString url_;
};

}  // namespace

extern "C" void vt_tray_show_actionable_notification(void* statusItem, void* ctx, const char* title,
                                                     const char* body, const char* url) {
  if (!statusItem) return;
  auto* icon = static_cast<QSystemTrayIcon*>(statusItem);
  // Copied here, before returning; the caller frees its texts right after the call.
  const QString t = title ? QString::fromUtf8(title) : QStringLiteral("Vantor Agent");
  const QString b = body ? QString::fromUtf8(body) : QString();
  const QString u = url ? QString::fromUtf8(url) : QString();
  auto deliver = [icon, ctx, t, b, u] { NotificationHost::of(icon)->deliver(ctx, t, b, u); };
  // The status item of the tray's own view: through the view's queue. A bare icon (tests):
  // through Qt's event queue.
  if (auto* view = qobject_cast<systray::QtTrayView*>(icon->parent())) {
    view->post(std::move(deliver));
    return;
  }
  QMetaObject::invokeMethod(icon, std::move(deliver), Qt::QueuedConnection);
}
