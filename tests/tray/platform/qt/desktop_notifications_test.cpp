// Clickable notifications through a notification service on a bus of the test's own: the notice
// reaches the service with a click action, the service's click runs the notice's own action once,
// and where no service can take the notice the caller is told to show it another way.
#include "platform/qt/desktop_notifications.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <memory>

#include "support/dbus_session.h"

namespace vt::platform {
namespace {

using namespace std::chrono_literals;
using test::FakeNotificationService;

int qtArgc = 1;
char qtArg0[] = "test_tray_platform_qt";
char* qtArgv[] = {qtArg0, nullptr};

template <class Cond>
bool pumpUntil(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!cond() && std::chrono::steady_clock::now() < until)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return cond();
}

// The service and the tray on two connections to one private bus.
class DesktopNotificationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!QCoreApplication::instance()) new QApplication(qtArgc, qtArgv);
  }
  void SetUp() override {
    if (!test::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is missing";
    bus_ = std::make_unique<test::PrivateBus>();
    ASSERT_FALSE(bus_->address().isEmpty());
    server_ = QDBusConnection::connectToBus(bus_->address(), "service");
    ASSERT_TRUE(server_.isConnected());
    notices_ = std::make_unique<DesktopNotifications>(QDBusConnection::connectToBus(bus_->address(), "tray"),
                                                      nullptr);
  }
  void TearDown() override {
    notices_.reset();
    QDBusConnection::disconnectFromBus("tray");
    QDBusConnection::disconnectFromBus("service");
  }
  void startService(FakeNotificationService& service) {
    ASSERT_TRUE(server_.registerVirtualObject(FakeNotificationService::kPath, &service));
    ASSERT_TRUE(server_.registerService(FakeNotificationService::kService));
  }
  // Posts and waits until the service has it (true) or the caller was told it is unavailable.
  bool post(FakeNotificationService* service, const QString& title, const QString& body,
            std::function<void()> clicked) {
    bool unavailable = false;
    const size_t before = service ? service->notices().size() : 0;
    notices_->post(title, body, std::move(clicked), [&] { unavailable = true; });
    // The service records a notice once it has answered it: whatever it sends later comes after
    // the notice's id.
    pumpUntil([&] { return unavailable || (service && service->notices().size() > before); });
    return !unavailable;
  }
  void click(uint id, const QString& action = "default") {
    ASSERT_TRUE(FakeNotificationService::sendActionInvoked(server_, id, action));
  }
  // The service's signals arrive in the order it sent them: once a click sent last has come
  // through, so has everything sent before it.
  void settle(FakeNotificationService& service) {
    bool through = false;
    ASSERT_TRUE(post(&service, "T", "last", [&] { through = true; }));
    ASSERT_NO_FATAL_FAILURE(click(static_cast<uint>(6 + service.notices().size())));
    ASSERT_TRUE(pumpUntil([&] { return through; }));
  }

  std::unique_ptr<test::PrivateBus> bus_;
  QDBusConnection server_{QString()};
  std::unique_ptr<DesktopNotifications> notices_;
};

TEST_F(DesktopNotificationsTest, AClickOnTheNoticeRunsItsActionOnce) {
  FakeNotificationService service({"body", "actions"});
  ASSERT_NO_FATAL_FAILURE(startService(service));
  int opened = 0;
  ASSERT_TRUE(post(&service, "Support ticket created", "Ticket T-7 was created.", [&] { ++opened; }));
  ASSERT_TRUE(post(&service, "Vantor Agent", "plain", nullptr));
  const auto notices = service.notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0][0].toString(), "Vantor Agent") << "the application's name";
  EXPECT_EQ(notices[0][3].toString(), "Support ticket created");
  EXPECT_EQ(notices[0][4].toString(), "Ticket T-7 was created.");
  EXPECT_EQ(notices[0][5].toStringList(), (QStringList{"default", "Open"}));
  EXPECT_EQ(notices[1][5].toStringList(), QStringList()) << "a plain notice offers nothing to click";

  click(8);  // the plain notice
  click(7, "other-action");
  click(99);  // another application's notice
  ASSERT_NO_FATAL_FAILURE(settle(service));
  EXPECT_EQ(opened, 0);
  click(7);
  click(7);  // the notice is gone once clicked
  ASSERT_NO_FATAL_FAILURE(settle(service));
  EXPECT_EQ(opened, 1);

  // A notice the service closed is no longer clickable.
  ASSERT_TRUE(post(&service, "Support ticket created", "Ticket T-8 was created.", [&] { ++opened; }));
  const uint closed = static_cast<uint>(6 + service.notices().size());
  ASSERT_TRUE(FakeNotificationService::sendClosed(server_, closed));
  click(closed);
  ASSERT_NO_FATAL_FAILURE(settle(service));
  EXPECT_EQ(opened, 1);
}

TEST_F(DesktopNotificationsTest, BodyEscapedOnlyForAServiceThatReadsMarkup) {
  struct Case {
    QStringList capabilities;
    QString wantBody;
  };
  const Case cases[] = {{{"actions", "body-markup"}, "Ticket &lt;b&gt;T-7&lt;/b&gt; &amp; more"},
                        {{"actions"}, "Ticket <b>T-7</b> & more"}};
  for (const auto& c : cases) {
    FakeNotificationService service(c.capabilities);
    ASSERT_NO_FATAL_FAILURE(startService(service));
    ASSERT_TRUE(post(&service, "T", "Ticket <b>T-7</b> & more", [] {}));
    ASSERT_EQ(service.notices().size(), 1u);
    EXPECT_EQ(service.notices()[0][4].toString(), c.wantBody);
    server_.unregisterService(FakeNotificationService::kService);
    server_.unregisterObject(FakeNotificationService::kPath);
  }
}

TEST_F(DesktopNotificationsTest, WithoutAServiceThatCanTellOfClicksTheCallerShowsIt) {
  EXPECT_FALSE(post(nullptr, "T", "nobody listens", [] {})) << "no service on the bus";

  FakeNotificationService noActions({"body"});
  ASSERT_NO_FATAL_FAILURE(startService(noActions));
  EXPECT_FALSE(post(&noActions, "T", "clickable", [] {}));
  EXPECT_TRUE(noActions.notices().empty());
  EXPECT_TRUE(post(&noActions, "T", "plain", nullptr)) << "a plain notice needs no click";
  EXPECT_EQ(noActions.notices().size(), 1u);

  // No bus at all: told at once.
  bool unavailable = false;
  DesktopNotifications offline(QDBusConnection(QString()), nullptr);
  offline.post(
      "T", "B", [] {}, [&] { unavailable = true; });
  EXPECT_TRUE(unavailable);
}

}  // namespace
}  // namespace vt::platform
