/*
 * Finds the tray's menus on the accessibility bus and reads them. connect() goes from the
 * harness's session bus to the address the a11y launcher hands out, then picks the tray's unique
 * name by process id. openMenu() scans numbered objects for the status item's popup and caches its
 * path. entries() and openSubmenu() walk a menu's children and read their names and state bits.
 * Each public method calls connect() first, which returns at once once the tray's name is known,
 * and every call blocks on the shared Bus.
 */
#include "e2e/tray_menus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <cstdint>
#include <optional>

namespace vt::e2e {
namespace {

const QString kAccessibleIface = QStringLiteral("org.a11y.atspi.Accessible");
const QString kApplicationRoot = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kPopupMenu = QStringLiteral("popup menu");
// Qt numbers the objects it lists one after another from just past INT_MAX; a run of numbers this
// long without an object ends the search for the menu.
constexpr uint32_t kFirstObjectId = 0x80000000u;
constexpr int kMissesBeforeGivingUp = 256;
// Bits of an object's state set.
constexpr int kStateEnabled = 8;
constexpr int kStateFocused = 12;
// All three bits index the first 32-bit word that Bus::state returns, so each must stay below 32.
constexpr int kStateShowing = 25;
// Bounds each blocking call made through Bus::call and in connect(); a call that times out counts
// as no reply.
constexpr int kCallTimeoutMs = 5000;

// QDBusConnection names are process-wide, so each connection gets a fresh number. Two Bus objects
// sharing a name would share one connection, and the first destructor would cut off the other. The
// first Bus gets names 1 and 2, the next 3 and 4.
QString connectionName() {
  static std::atomic<int> counter{0};
  return QStringLiteral("vt-e2e-tray-menus-%1").arg(++counter);
}

QString objectPath(uint32_t id) { return QStringLiteral("/org/a11y/atspi/accessible/%1").arg(id); }

}  // namespace

// Both connections, and the tray's name on the accessibility bus. Calls block (each for at most
// a few seconds) on QtDBus's own thread, so no event loop is needed here.
struct TrayMenus::Bus {
  QString sessionName = connectionName();
  QString accessibilityName = connectionName();
  // Unconnected until connect() replaces it with the result of connectToBus.
  QDBusConnection session{QString()};
  QDBusConnection accessibility{QString()};
  // The tray's unique name (":…"); it stays empty until connect() succeeds, and every call is
  // addressed to it.
  QString tray;

  ~Bus() {
    QDBusConnection::disconnectFromBus(accessibilityName);
    QDBusConnection::disconnectFromBus(sessionName);
  }

  // Error replies, timeouts and replies without arguments all become nullopt, so callers may read
  // at(0) without a size check.
  std::optional<QList<QVariant>> call(const QString& path, const QString& iface, const QString& method,
                                      const QVariantList& args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(tray, path, iface, method);
    m.setArguments(args);
    QDBusMessage r = accessibility.call(m, QDBus::Block, kCallTimeoutMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return std::nullopt;
    return r.arguments();
  }

  std::optional<QVariant> property(const QString& path, const QString& name) {
    auto r = call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                  {kAccessibleIface, name});
    if (!r) return std::nullopt;
    // Properties.Get answers with a variant that wraps the value.
    return r->at(0).value<QDBusVariant>().variant();
  }

  std::optional<QString> roleName(const QString& path) {
    auto r = call(path, kAccessibleIface, QStringLiteral("GetRoleName"));
    if (!r) return std::nullopt;
    return r->at(0).toString();
  }

  // Parent is a (service, path) struct; only the path is kept, so callers compare it with
  // kApplicationRoot whatever the service.
  std::optional<QString> parent(const QString& path) {
    auto v = property(path, QStringLiteral("Parent"));
    if (!v || !v->canConvert<QDBusArgument>()) return std::nullopt;
    const auto arg = v->value<QDBusArgument>();
    QString service;
    QDBusObjectPath object;
    arg.beginStructure();
    arg >> service >> object;
    arg.endStructure();
    return object.path();
  }

  // A failed call yields an empty list, the same as an object without children.
  std::vector<QString> children(const QString& path) {
    std::vector<QString> out;
    auto r = call(path, kAccessibleIface, QStringLiteral("GetChildren"));
    if (!r || !r->at(0).canConvert<QDBusArgument>()) return out;
    const auto arg = r->at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QString service;
      QDBusObjectPath object;
      arg.beginStructure();
      arg >> service >> object;
      arg.endStructure();
      out.push_back(object.path());
    }
    arg.endArray();
    return out;
  }

  // The first word of the state set (the bits used here all sit in it).
  uint32_t state(const QString& path) {
    // A failed call reads as 0: hidden, disabled and not focused.
    auto r = call(path, kAccessibleIface, QStringLiteral("GetState"));
    if (!r) return 0;
    const QVariant& v = r->at(0);
    // QtDBus may hand the array over still marshalled; every word must be read out before endArray
    // so the argument stays balanced.
    if (v.canConvert<QDBusArgument>()) {
      const auto arg = v.value<QDBusArgument>();
      uint32_t first = 0;
      arg.beginArray();
      if (!arg.atEnd()) arg >> first;
      while (!arg.atEnd()) {
        uint32_t rest = 0;
        arg >> rest;
      }
      arg.endArray();
      return first;
    }
    // Taken when the reply arrives already demarshalled as a list.
    const auto words = v.value<QList<uint>>();
    return words.isEmpty() ? 0 : words.front();
  }
};

TrayMenus::TrayMenus(const Harness& h) : h_(h) {}
TrayMenus::~TrayMenus() = default;

bool TrayMenus::connect(std::chrono::milliseconds timeout) {
  // A Bus left with an empty name by an earlier failure is rebuilt from scratch below.
  if (bus_ && !bus_->tray.isEmpty()) return true;
  const std::string session = h_.sessionBus();
  if (session.empty()) {
    const std::string why = Harness::accessibilityUnavailableReason();
    error_ = "no session bus beside the display" + (why.empty() ? "" : " (" + why + ")");
    return false;
  }
  bus_ = std::make_unique<Bus>();
  bus_->session = QDBusConnection::connectToBus(QString::fromStdString(session), bus_->sessionName);
  if (!bus_->session.isConnected()) {
    error_ = "cannot reach the session bus: " + bus_->session.lastError().message().toStdString();
    return false;
  }
  // The launcher answers for the accessibility bus once it has started it.
  QString address;
  // Retries until the launcher answers with a non-empty address or the timeout passes; error
  // replies leave the address empty.
  if (!Harness::waitFor(
          [&] {
            QDBusMessage r =
                bus_->session.call(QDBusMessage::createMethodCall(
                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
                                   QDBus::Block, kCallTimeoutMs);
            if (r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty())
              address = r.arguments().at(0).toString();
            return !address.isEmpty();
          },
          timeout)) {
    error_ = "nothing answers for the accessibility bus on the session bus";
    return false;
  }
  bus_->accessibility = QDBusConnection::connectToBus(address, bus_->accessibilityName);
  if (!bus_->accessibility.isConnected()) {
    error_ = "cannot reach the accessibility bus at " + address.toStdString() + ": " +
             bus_->accessibility.lastError().message().toStdString();
    return false;
  }
  // The tray is the connection of its process that lists the application.
  const uint trayPid = static_cast<uint>(h_.trayPid());
  auto busCall = [&](const QString& method, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"), method);
    m.setArguments(args);
    return bus_->accessibility.call(m, QDBus::Block, kCallTimeoutMs);
  };
  // ListNames returns well-known and unique names alike, so only unique ones are checked against
  // the pid.
  const bool found = Harness::waitFor(
      [&] {
        QDBusMessage names = busCall(QStringLiteral("ListNames"), {});
        if (names.type() != QDBusMessage::ReplyMessage || names.arguments().isEmpty()) return false;
        for (const QString& name : names.arguments().at(0).toStringList()) {
          if (!name.startsWith(':')) continue;
          QDBusMessage pid = busCall(QStringLiteral("GetConnectionUnixProcessID"), {name});
          if (pid.type() != QDBusMessage::ReplyMessage || pid.arguments().isEmpty() ||
              pid.arguments().at(0).toUInt() != trayPid)
            continue;
          // The name is set before roleName because Bus::call addresses its messages to it. A
          // matching connection that does not answer for the application root is cleared, and the
          // next name is tried.
          bus_->tray = name;
          if (bus_->roleName(kApplicationRoot)) return true;
          bus_->tray.clear();
        }
        return false;
      },
      timeout);
  if (!found) {
    error_ = "the tray (pid " + std::to_string(trayPid) + ") is not on the accessibility bus";
    return false;
  }
  return true;
}

bool TrayMenus::shown(const std::string& path) {
  // With state 0x02000000, shifting by 25 leaves 1, so the object counts as shown.
  return (bus_->state(QString::fromStdString(path)) >> kStateShowing) & 1u;
}

std::string TrayMenus::openMenu() {
  if (!connect()) return {};
  // The cached path is reused only while it is still on screen; otherwise the scan runs again.
  if (!menu_.empty() && shown(menu_)) return menu_;
  // The status item's menu is a popup that belongs to no other menu: its parent is the application.
  // It is listed from the first time it is shown, and keeps its number while the tray runs.
  int misses = 0;
  // Each object found resets misses, so gaps shorter than 256 are crossed. With objects up to
  // 0x80000009, probing ends at 0x80000109. The 0xFFFFFFFF check keeps id from wrapping to 0.
  for (uint32_t id = kFirstObjectId; misses < kMissesBeforeGivingUp && id != 0xFFFFFFFFu; ++id) {
    const QString path = objectPath(id);
    const auto role = bus_->roleName(path);
    if (!role) {
      ++misses;
      continue;
    }
    misses = 0;
    // The first popup whose parent is the root is taken. If it is hidden, its path is still cached
    // and an error is returned without scanning further.
    if (*role != kPopupMenu || bus_->parent(path) != kApplicationRoot) continue;
    menu_ = path.toStdString();
    if (shown(menu_)) return menu_;
    error_ = "the tray's menu is listed but not on screen";
    return {};
  }
  error_ = "the accessibility bus lists no menu of the tray";
  return {};
}

// Each child costs two blocking calls; a failed Name leaves the title empty.
std::vector<MenuEntry> TrayMenus::entries(const std::string& menu) {
  std::vector<MenuEntry> out;
  if (!connect()) return out;
  for (const QString& path : bus_->children(QString::fromStdString(menu))) {
    MenuEntry e;
    e.path = path.toStdString();
    if (auto name = bus_->property(path, QStringLiteral("Name"))) e.title = name->toString().toStdString();
    const uint32_t state = bus_->state(path);
    e.shown = (state >> kStateShowing) & 1u;
    e.enabled = (state >> kStateEnabled) & 1u;
    e.current = (state >> kStateFocused) & 1u;
    out.push_back(std::move(e));
  }
  return out;
}

std::string TrayMenus::openSubmenu(const std::string& entry) {
  if (!connect()) return {};
  for (const QString& child : bus_->children(QString::fromStdString(entry))) {
    // A nullopt role compares unequal to kPopupMenu. No match returns empty without setting
    // error_.
    if (bus_->roleName(child) == kPopupMenu && shown(child.toStdString())) return child.toStdString();
  }
  return {};
}

// Entries "A" (shown, enabled) and "B" (hidden) give ["A", "B" (hidden)]. Disabled is marked only
// on shown entries.
std::string describe(const std::vector<MenuEntry>& entries) {
  std::string out = "[";
  for (const auto& e : entries) {
    // out holds just "[" before the first entry, so no separator goes in front of it.
    if (out.size() > 1) out += ", ";
    out += "\"" + e.title + "\"";
    if (!e.shown) out += " (hidden)";
    if (e.shown && !e.enabled) out += " (disabled)";
    if (e.current) out += " (current)";
  }
  return out + "]";
}

}  // namespace vt::e2e
