// A session bus of a test's own and a notification service on it that records what it is handed,
// for the Qt test programs that speak to the desktop's notification service.
#pragma once

#include <signal.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vt::test {

// dbus-daemon started for the test, ended with it; address() is empty when it could not start.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (!p) return;
    char line[512];
    if (std::fgets(line, sizeof line, p)) address_ = QString::fromUtf8(line).trimmed();
    if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
    ::pclose(p);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const QString& address() const { return address_; }
  static bool available() { return std::system("command -v dbus-daemon >/dev/null 2>&1") == 0; }

 private:
  QString address_;
  int pid_ = -1;
};

// A notification service under the name and interface freedesktop.org gives it, which records each
// notice (the arguments of Notify) and answers it with the next id, from 7 on; it can send the
// signals of a click and of a closed notice.
class FakeNotificationService : public QDBusVirtualObject {
 public:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";

  explicit FakeNotificationService(QStringList capabilities) : capabilities_(std::move(capabilities)) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    if (m.member() == "GetCapabilities") return bus.send(m.createReply(QVariant(capabilities_)));
    if (m.member() != "Notify") return false;
    uint id = 0;
    {
      std::lock_guard lock(mu_);
      id = nextID_++;
    }
    // Answered before it is recorded: a test that sees the notice and then sends a signal of the
    // service knows that the answer went first.
    const bool sent = bus.send(m.createReply(QVariant(id)));
    std::lock_guard lock(mu_);
    notices_.push_back(m.arguments());
    return sent;
  }
  std::vector<QVariantList> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // What the service says when the person clicks notice id (action "default": the notice itself).
  static bool sendActionInvoked(QDBusConnection bus, uint id, const QString& action = "default") {
    QDBusMessage s = QDBusMessage::createSignal(kPath, kService, "ActionInvoked");
    s << id << action;
    return bus.send(s);
  }
  static bool sendClosed(QDBusConnection bus, uint id, uint reason = 2) {
    QDBusMessage s = QDBusMessage::createSignal(kPath, kService, "NotificationClosed");
    s << id << reason;
    return bus.send(s);
  }

 private:
  QStringList capabilities_;
  mutable std::mutex mu_;
  std::vector<QVariantList> notices_;
  uint nextID_ = 7;
};

}  // namespace vt::test
