/*
 * Hands a notice to the freedesktop notification service over D-Bus, or shows it in a NoticeWindow
 * of its own when that fails. postToNotificationService first asks the service for its
 * capabilities and then sends Notify, escaping the body only when the service says it reads
 * markup. Both calls block for at most kCallTimeoutMs. NoticeWindow is a frameless, always-on-top
 * window that is deleted when it closes, and it closes either on a timer or on a mouse press after
 * running onClick_.
 */
#include "desktop_notice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantMap>

namespace standin {

namespace {

// A service that is slow to answer is as good as none: the notice is shown by our own window.
constexpr int kCallTimeoutMs = 3000;

// A reply that has not come within kCallTimeoutMs comes back as an error message rather than a
// ReplyMessage, so the callers treat a slow service the same as no service.
QDBusMessage call(QDBusConnection bus, const QString& method, const QVariantList& args = {}) {
  QDBusMessage m = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                  kNotificationsService, method);
  m.setArguments(args);
  return bus.call(m, QDBus::Block, kCallTimeoutMs);
}

}  // namespace

QString notificationBody(const QString& text, bool serviceReadsMarkup) {
  return serviceReadsMarkup ? text.toHtmlEscaped() : text;
}

bool postToNotificationService(const QDBusConnection& bus, const QString& title, const QString& text) {
  if (!bus.isConnected()) return false;
  const QDBusMessage caps = call(bus, QStringLiteral("GetCapabilities"));
  if (caps.type() != QDBusMessage::ReplyMessage) return false;
  // The first argument of the GetCapabilities reply is the list of capability names; when that
  // argument is missing, markup is taken to be off and the text is sent unescaped.
  const bool markup = !caps.arguments().isEmpty() &&
                      caps.arguments().front().toStringList().contains(QStringLiteral("body-markup"));
  // The Notify arguments in freedesktop order are: app name, replaces_id 0 (a new notice), no
  // icon, summary, body, no actions, no hints, and expire timeout -1 (the service's own default).
  const QDBusMessage sent = call(bus, QStringLiteral("Notify"),
                                 {QStringLiteral("osascript (stand-in)"), 0u, QString(), title,
                                  notificationBody(text, markup), QStringList(), QVariantMap(), -1});
  return sent.type() == QDBusMessage::ReplyMessage;
}

NoticeWindow::NoticeWindow(const QString& title, const QString& text, std::chrono::milliseconds lifetime)
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Closing the window, by timer or by click, deletes it and emits destroyed, and the notify
  // command quits on that signal.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(title);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(0x2f, 0x2f, 0x2f));
  p.setColor(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf2));
  setPalette(p);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 10, 14, 12);
  auto* heading = new QLabel(title, this);
  heading->setTextFormat(Qt::PlainText);  // the tray's texts are never markup
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  auto* body = new QLabel(text, this);
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  layout->addWidget(heading);
  layout->addWidget(body);
  setFixedWidth(340);
  adjustSize();

  // Top right, below a panel or menu bar that may sit there.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // For example, with an available area whose right edge is 1919, the 340-wide window lands at x
    // = 1919 - 340 - 12 = 1567, which is 40 px below the top of the area.
    move(area.right() - width() - 12, area.top() + 40);
  }
  // The timer is bound to this window, so it cannot fire after a click has already closed and
  // deleted it.
  QTimer::singleShot(lifetime, this, &QWidget::close);
}

// onClick_ must run before close(), because close() deletes the window and its callback along with
// it.
void NoticeWindow::mousePressEvent(QMouseEvent*) {
  if (onClick_) onClick_();
  close();
}

}  // namespace standin
