/*
 * Serves the desktop notifications interface on a session bus by answering raw D-Bus messages
 * itself rather than through generated adaptors. A Notify call is answered with an id first, then
 * recorded as one JSON line appended to the log file, then shown in a NoticeWindow when showing is
 * on. The shown_ map ties ids to windows; forget() and the window's destroyed handler both erase
 * from it, and whoever erases first decides which NotificationClosed reason, if any, goes out.
 * Signals need the bus saved by registerOn(), so call that before any notice arrives.
 */
#include "notification_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QObject>
#include <QVariant>
#include <chrono>
#include <memory>

#include "desktop_notice.h"

namespace standin {

namespace {

// What a notice may bring is cut here, so that a runaway sender cannot fill the record.
constexpr int kTextLimit = 4096;
// A notice with 20 actions is recorded with its first 16.
constexpr int kActionsLimit = 16;
constexpr std::chrono::seconds kShownFor{8};

// NotificationClosed reasons.
constexpr uint kExpired = 1;
// Reason 2 covers any click, whether or not the notice offered "default".
constexpr uint kDismissed = 2;
constexpr uint kClosedByCall = 3;

// Appended under the same lock as the stand-in macOS programs take, so lines never interleave.
void appendLine(const QString& path, const QByteArray& line) {
  // O_APPEND with an exclusive flock keeps each record a whole line even when other processes
  // append to the same file.
  const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Recording is best effort: a file that cannot be opened drops the line and the notice is still
  // answered.
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  (void)!::write(fd, line.constData(), static_cast<size_t>(line.size()));
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

QByteArray noticeRecord(const QString& app, const QString& title, const QString& body,
                        const QStringList& actions, uint id, int64_t timeMs) {
  QJsonArray acts;
  for (const QString& a : actions.mid(0, kActionsLimit)) acts.append(a.left(kTextLimit));
  const QJsonObject o{{"service", kNotificationsService},
                      {"app", app.left(kTextLimit)},
                      {"title", title.left(kTextLimit)},
                      {"body", body.left(kTextLimit)},
                      {"actions", acts},
                      {"id", static_cast<qint64>(id)},
                      {"time_ms", static_cast<qint64>(timeMs)}};
  // Compact output has no newlines inside, so the record plus its '\n' is exactly one line.
  return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

NotificationService::NotificationService(QString logPath, bool show)
    : logPath_(std::move(logPath)), show_(show) {}

NotificationService::~NotificationService() {
  // Their clicks would come to a service that is gone.
  const auto shown = std::move(shown_);
  shown_.clear();
  for (const auto& [id, window] : shown) window->close();
}

bool NotificationService::registerOn(QDBusConnection bus) {
  if (!bus.isConnected()) return false;
  // The object is registered before the name, so a name acquired here already answers.
  if (!bus.registerVirtualObject(kNotificationsPath, this)) return false;
  if (!bus.registerService(kNotificationsService)) {
    // A taken name undoes the object registration, leaving nothing half registered.
    bus.unregisterObject(kNotificationsPath);
    return false;
  }
  // Saved only on success; until then signalClosed and click signals find no connected bus and are
  // dropped.
  bus_ = bus;
  return true;
}

QString NotificationService::introspect(const QString&) const {
  // The path is ignored: every path gets the same interface description.
  return QStringLiteral(
      "<interface name=\"org.freedesktop.Notifications\">"
      "<method name=\"GetCapabilities\"><arg direction=\"out\" type=\"as\"/></method>"
      "<method name=\"Notify\"><arg direction=\"in\" type=\"s\"/><arg direction=\"in\" type=\"u\"/>"
      "<arg direction=\"in\" type=\"s\"/><arg direction=\"in\" type=\"s\"/><arg direction=\"in\" type=\"s\"/>"
      "<arg direction=\"in\" type=\"as\"/><arg direction=\"in\" type=\"a{sv}\"/>"
      "<arg direction=\"in\" type=\"i\"/><arg direction=\"out\" type=\"u\"/></method>"
      "<method name=\"CloseNotification\"><arg direction=\"in\" type=\"u\"/></method>"
      "<method name=\"GetServerInformation\"><arg direction=\"out\" type=\"s\"/>"
      "<arg direction=\"out\" type=\"s\"/><arg direction=\"out\" type=\"s\"/>"
      "<arg direction=\"out\" type=\"s\"/></method>"
      "<signal name=\"NotificationClosed\"><arg type=\"u\"/><arg type=\"u\"/></signal>"
      "<signal name=\"ActionInvoked\"><arg type=\"u\"/><arg type=\"s\"/></signal>"
      "</interface>");
}

bool NotificationService::handleMessage(const QDBusMessage& m, const QDBusConnection& connection) {
  // Calls that name no interface are accepted too, as D-Bus allows.
  if (m.interface() != kNotificationsService && !m.interface().isEmpty()) return false;
  const QString method = m.member();
  const QVariantList args = m.arguments();
  if (method == QLatin1String("GetCapabilities"))
    return connection.send(m.createReply(QVariant(QStringList{"body", "actions"})));
  if (method == QLatin1String("GetServerInformation"))
    return connection.send(
        m.createReply(QVariantList{QStringLiteral("vt-standin-desktop"), QStringLiteral("Vantor"),
                                   QStringLiteral("1"), QStringLiteral("1.2")}));
  if (method == QLatin1String("CloseNotification") && args.size() == 1) {
    const uint id = args[0].toUInt();
    // The reply goes out first; forget() then removes the window silently and reason 3 is
    // signalled even for an id never shown.
    connection.send(m.createReply());
    forget(id);
    signalClosed(id, kClosedByCall);
    return true;
  }
  // Anything else, including a Notify whose argument count is not 8, gets InvalidArgs.
  if (method != QLatin1String("Notify") || args.size() != 8) {
    return connection.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                              QStringLiteral("not a notification")));
  }
  // Arguments 2, 6 and 7 are not used.
  const QString app = args[0].toString();
  const uint replaces = args[1].toUInt();
  const QString title = args[3].toString();
  const QString body = args[4].toString();
  const QStringList actions = args[5].toStringList();
  // A non-zero replaces id is reused as is; otherwise ids count up from 1, so the first two new
  // notices get 1 and 2.
  const uint id = replaces != 0 ? replaces : ++lastID_;
  connection.send(m.createReply(QVariant(id)));
  appendLine(logPath_, noticeRecord(app, title, body, actions, id, QDateTime::currentMSecsSinceEpoch()));
  // Only a notice whose actions include "default" sends ActionInvoked when clicked.
  if (show_) show(id, title, body, actions.contains(QStringLiteral("default")));
  return true;
}

void NotificationService::forget(uint id) {
  auto it = shown_.find(id);
  if (it == shown_.end()) return;
  NoticeWindow* window = it->second;
  // Erased before close so the destroyed handler sees no entry for this window and sends nothing.
  shown_.erase(it);
  window->close();
}

void NotificationService::show(uint id, const QString& title, const QString& body, bool clickable) {
  forget(id);  // a notice that replaces another takes its place on screen
  auto* window = new NoticeWindow(title, body, kShownFor);
  shown_[id] = window;
  // Shared by both lambdas so the destroyed handler knows whether a click came first.
  auto clicked = std::make_shared<bool>(false);
  window->setOnClick([this, id, clickable, clicked] {
    *clicked = true;
    if (!clickable || !bus_.isConnected()) return;
    QDBusMessage s = QDBusMessage::createSignal(kNotificationsPath, kNotificationsService,
                                                QStringLiteral("ActionInvoked"));
    s << id << QStringLiteral("default");
    bus_.send(s);
  });
  // Gone by itself or by a click: the sender hears of it. Closed on request or replaced: it was
  // told already, or needs not be.
  QObject::connect(window, &QObject::destroyed, this, [this, id, window, clicked] {
    auto it = shown_.find(id);
    // A later notice with the same id has put another window here; the old window's end must not
    // remove or signal for it.
    if (it == shown_.end() || it->second != window) return;
    shown_.erase(it);
    signalClosed(id, *clicked ? kDismissed : kExpired);
  });
  window->show();
}

void NotificationService::signalClosed(uint id, uint reason) {
  // Before registerOn() succeeds, or once the bus drops, close signals are lost.
  if (!bus_.isConnected()) return;
  QDBusMessage s = QDBusMessage::createSignal(kNotificationsPath, kNotificationsService,
                                              QStringLiteral("NotificationClosed"));
  s << id << reason;
  bus_.send(s);
}

}  // namespace standin
