// The clickable notification on the Qt status item (offscreen platform), where no notification
// service is there to take it: delivery is posted to the GUI thread, and a click on the message
// travels back to the context that showed it. (desktop_notifications_test.cpp: the service.)
#include <gtest/gtest.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <thread>

#include "platform/native_bridge.h"
#include "support/fakes.h"

namespace vt {
namespace {

// No session bus for this program, whatever the machine has: a desktop's real notification service
// would take the notices away from the status item. Set before Qt first looks for the bus.
[[maybe_unused]] const bool kNoSessionBus =
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vt-test-no-bus");

int qtArgc = 1;
char qtArg0[] = "test_tray_platform_qt";
char* qtArgv[] = {qtArg0, nullptr};

class NotificationBridgeQt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!QCoreApplication::instance()) new QApplication(qtArgc, qtArgv);
  }
  void SetUp() override {
    t.writeInstallFile("config.json",
                       R"({"server_url":"https://rmm.example.com","api_key":"k","hostname":"h"})");
  }

  // Shows from another thread, as the portable side does, then lets the GUI thread deliver it.
  void showFromTask(const char* title, const char* body, const char* url) {
    std::thread([&] { vt_tray_show_actionable_notification(&icon, t.app.get(), title, body, url); }).join();
    for (int i = 0; i < 50 && !icon.findChild<QObject*>("vtNotificationHost"); ++i)
      QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  std::vector<std::string> opened() {
    t.app->tasks.wait();
    std::vector<std::string> out;
    for (const auto& c : t.runner.callsTo("open")) out.push_back(c.job.args.at(0));
    return out;
  }

  test::TestApp t;
  QSystemTrayIcon icon;
};

TEST_F(NotificationBridgeQt, ClickOnTrustedMessageOpensItOnce) {
  showFromTask("Support ticket created", "Ticket T-7 was created on your behalf.",
               "https://rmm.example.com/l/7");
  ASSERT_NE(icon.findChild<QObject*>("vtNotificationHost"), nullptr) << "delivery reached the GUI thread";
  emit icon.messageClicked();
  EXPECT_EQ(opened(), std::vector<std::string>{"https://rmm.example.com/l/7"});
  emit icon.messageClicked();  // the message is gone once clicked
  EXPECT_EQ(opened().size(), 1u);
}

TEST_F(NotificationBridgeQt, LatestMessageDecides) {
  showFromTask("A", "first", "https://rmm.example.com/l/1");
  showFromTask("B", "second", "https://evil.example.net/l/2");
  emit icon.messageClicked();
  EXPECT_TRUE(opened().empty()) << "an untrusted address never opens";
  showFromTask("C", "third", nullptr);
  emit icon.messageClicked();
  EXPECT_TRUE(opened().empty()) << "a message without an address is a plain message";
}

TEST_F(NotificationBridgeQt, NoStatusItemDropsTheNotification) {
  vt_tray_show_actionable_notification(nullptr, t.app.get(), "T", "B", "https://rmm.example.com/x");
  QCoreApplication::processEvents();
  EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace vt
