// What the stand-in osascript shows on a desktop in the demo: the list chooser's answers, the
// notice window, and the notice handed to a notification service on a bus of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "desktop_notice.h"
#include "list_chooser.h"

namespace standin {
namespace {

using namespace std::chrono_literals;

int qtArgc = 1;
char qtName[] = "test_tools_qt";
char* qtArgv[] = {qtName, nullptr};

void ensureApp() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!QCoreApplication::instance()) new QApplication(qtArgc, qtArgv);
}

// Runs the event loop until cond holds, for at most five seconds.
template <class Cond>
bool pumpUntil(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!cond() && std::chrono::steady_clock::now() < until)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  return cond();
}

TEST(ListChooser, StartsOnTheDefaultAndAnswersWhatWasChosen) {
  ensureApp();
  const QStringList entries = {"Connect", "Show Folder", "Close"};
  {
    ListChooser c("Cloud Drive Settings", "Team\nChoose an action:", entries, "Show Folder");
    EXPECT_EQ(c.windowTitle(), "Cloud Drive Settings");
    ASSERT_EQ(c.list()->count(), 3);
    EXPECT_EQ(c.list()->currentItem()->text(), "Show Folder");
    EXPECT_TRUE(c.buttons()->button(QDialogButtonBox::Ok)->isEnabled());
    c.accept();
    EXPECT_EQ(c.chosen(), "Show Folder");
  }
  {
    ListChooser c("T", "P", entries, "Show Folder");
    c.list()->setCurrentRow(2);
    c.list()->itemDoubleClicked(c.list()->item(2));  // a double click chooses, as OK does
    EXPECT_EQ(c.result(), QDialog::Accepted);
    EXPECT_EQ(c.chosen(), "Close");
  }
  {
    ListChooser c("T", "P", entries, "Show Folder");
    c.reject();
    EXPECT_EQ(c.chosen(), std::nullopt) << "Cancel chooses nothing";
  }
  {
    // A default that is not among the entries selects nothing, and OK waits for a choice.
    ListChooser c("T", "<b>P</b>", entries, "Gone");
    EXPECT_TRUE(c.list()->selectedItems().isEmpty());
    EXPECT_FALSE(c.buttons()->button(QDialogButtonBox::Ok)->isEnabled());
    c.list()->setCurrentRow(0);
    EXPECT_TRUE(c.buttons()->button(QDialogButtonBox::Ok)->isEnabled());
    const auto labels = c.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.front()->textFormat(), Qt::PlainText) << "the tray's text is never markup";
  }
}

TEST(NoticeWindow, ShowsTitleAndTextWithoutTakingFocusAndGoesAwayByItself) {
  ensureApp();
  QPointer<NoticeWindow> w = new NoticeWindow("Vantor Agent", "Backup <b>queued</b>", 50ms);
  w->show();
  QStringList texts;
  for (const QLabel* l : w->findChildren<QLabel*>()) {
    texts << l->text();
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
  }
  EXPECT_EQ(texts, (QStringList{"Vantor Agent", "Backup <b>queued</b>"}));
  EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(w->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(pumpUntil([&] { return w.isNull(); })) << "closed and deleted after its lifetime";
}

// A notification service under the name and interface freedesktop.org gives it, which records each notice.
class FakeNotificationService : public QDBusVirtualObject {
 public:
  explicit FakeNotificationService(QStringList capabilities) : capabilities_(std::move(capabilities)) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    if (m.member() == "GetCapabilities") return bus.send(m.createReply(QVariant(capabilities_)));
    if (m.member() != "Notify") return false;
    {
      std::lock_guard lock(mu_);
      notices_.push_back(m.arguments());
    }
    return bus.send(m.createReply(QVariant(7u)));
  }
  std::vector<QVariantList> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  QStringList capabilities_;
  mutable std::mutex mu_;
  std::vector<QVariantList> notices_;
};

// A session bus of the test's own: dbus-daemon started for it, ended with it.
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
  const QString& address() const { return address_; }

 private:
  QString address_;
  int pid_ = -1;
};

bool post(const QDBusConnection& bus, const QString& title, const QString& text) {
  // The call blocks its thread; the service answers from this one's event loop.
  auto sent = std::async(std::launch::async, [&] { return postToNotificationService(bus, title, text); });
  pumpUntil([&] { return sent.wait_for(0s) == std::future_status::ready; });
  return sent.get();
}

TEST(NotificationService, GetsTheNoticeWithItsBodyEscapedOnlyForAServiceThatReadsMarkup) {
  ensureApp();
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon is missing";
  PrivateBus daemon;
  ASSERT_FALSE(daemon.address().isEmpty());
  QDBusConnection client = QDBusConnection::connectToBus(daemon.address(), "client");
  QDBusConnection server = QDBusConnection::connectToBus(daemon.address(), "server");
  ASSERT_TRUE(client.isConnected() && server.isConnected());

  EXPECT_FALSE(post(client, "Vantor Agent", "nobody listens")) << "no service: our own window shows it";

  struct Case {
    QStringList capabilities;
    QString wantBody;
  };
  const Case cases[] = {{{"body", "body-markup"}, "Backup &lt;b&gt;queued&lt;/b&gt; &amp; running"},
                        {{"body"}, "Backup <b>queued</b> & running"}};
  for (const auto& c : cases) {
    FakeNotificationService service(c.capabilities);
    ASSERT_TRUE(server.registerVirtualObject("/org/freedesktop/Notifications", &service));
    ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));
    EXPECT_TRUE(post(client, "Vantor Agent", "Backup <b>queued</b> & running"));
    const auto notices = service.notices();
    ASSERT_EQ(notices.size(), 1u);
    const QVariantList& args = notices.front();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[3].toString(), "Vantor Agent");
    EXPECT_EQ(args[4].toString(), c.wantBody);
    server.unregisterService("org.freedesktop.Notifications");
    server.unregisterObject("/org/freedesktop/Notifications");
  }
  QDBusConnection::disconnectFromBus("client");
  QDBusConnection::disconnectFromBus("server");
}

}  // namespace
}  // namespace standin
