// What the stand-in osascript shows on a desktop in the demo: the list chooser's answers, the
// notice window, and the notice handed to a notification service on a bus of the test's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "desktop_notice.h"
#include "list_chooser.h"
#include "notification_service.h"
#include "platform/qt/desktop_notifications.h"
#include "support/dbus_session.h"
#include "support/fakes.h"
#include "support/files.h"

namespace standin {
namespace {

using namespace std::chrono_literals;

// QApplication keeps the argc and argv it is given for its whole life, so both live in static
// storage rather than on a caller's stack.
int qtArgc = 1;
char qtName[] = "test_tools_qt";
char* qtArgv[] = {qtName, nullptr};

// Uses the offscreen platform unless the environment picks one, and creates the single
// QApplication at most once; it is never deleted and is shared by every test in the process.
void ensureApp() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!QCoreApplication::instance()) new QApplication(qtArgc, qtArgv);
}

// Runs the event loop until cond holds, for at most five seconds.
template <class Cond>
bool pumpUntil(Cond cond) {
  // Each pass handles events for at most 20 ms, then checks the condition again. The condition is
  // checked once more at the end, so a timeout returns false.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!cond() && std::chrono::steady_clock::now() < until)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  return cond();
}

// The dialog starts on the default entry, "Show Folder", with OK enabled, and accept() reports the
// current entry.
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
    // Emitting the signal directly stands in for a real double click on the third entry.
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
    // The prompt is given as markup, and the single label must still show it as plain text.
    const auto labels = c.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.front()->textFormat(), Qt::PlainText) << "the tray's text is never markup";
  }
}

// A 50 ms lifetime lets the window close and delete itself within pumpUntil's five seconds; the
// QPointer turns null once it is deleted.
TEST(NoticeWindow, ShowsTitleAndTextWithoutTakingFocusAndGoesAwayByItself) {
  ensureApp();
  QPointer<NoticeWindow> w = new NoticeWindow("Vantor Agent", "Backup <b>queued</b>", 50ms);
  w->show();
  QStringList texts;
  for (const QLabel* l : w->findChildren<QLabel*>()) {
    texts << l->text();
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
  }
  // The body keeps its angle brackets as literal text because the labels are plain text.
  EXPECT_EQ(texts, (QStringList{"Vantor Agent", "Backup <b>queued</b>"}));
  EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(w->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(pumpUntil([&] { return w.isNull(); })) << "closed and deleted after its lifetime";
}

using vt::test::FakeNotificationService;
using vt::test::PrivateBus;

bool post(const QDBusConnection& bus, const QString& title, const QString& text) {
  // The call blocks its thread; the service answers from this one's event loop.
  auto sent = std::async(std::launch::async, [&] { return postToNotificationService(bus, title, text); });
  // Pumps this thread's event loop until the worker's blocking call has its answer, then collects
  // the result.
  pumpUntil([&] { return sent.wait_for(0s) == std::future_status::ready; });
  return sent.get();
}

TEST(NotificationService, GetsTheNoticeWithItsBodyEscapedOnlyForAServiceThatReadsMarkup) {
  ensureApp();
  // Needs a real dbus-daemon to start a private bus; without one the test is skipped rather than
  // failed.
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon is missing";
  PrivateBus daemon;
  ASSERT_FALSE(daemon.address().isEmpty());
  // Two named connections to the same private bus: the client posts, and the server hosts the fake
  // service.
  QDBusConnection client = QDBusConnection::connectToBus(daemon.address(), "client");
  QDBusConnection server = QDBusConnection::connectToBus(daemon.address(), "server");
  ASSERT_TRUE(client.isConnected() && server.isConnected());

  // With nothing registered under the notification service's name, posting reports false.
  EXPECT_FALSE(post(client, "Vantor Agent", "nobody listens")) << "no service: our own window shows it";

  struct Case {
    QStringList capabilities;
    QString wantBody;
  };
  // With "body-markup" among its capabilities, the service gets <, > and & escaped as entities; a
  // service with only "body" gets the text as it is.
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
    // Notify takes eight arguments: app name, replaces id, icon, summary, body, actions, hints and
    // timeout, so index 3 is the title and index 4 the body.
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[3].toString(), "Vantor Agent");
    EXPECT_EQ(args[4].toString(), c.wantBody);
    // Frees the name and path so the next case can register a new fake service there.
    server.unregisterService("org.freedesktop.Notifications");
    server.unregisterObject("/org/freedesktop/Notifications");
  }
  QDBusConnection::disconnectFromBus("client");
  QDBusConnection::disconnectFromBus("server");
}

// The notification service the demo and the harness run beside the tray, as the tray's own
// notifications meet it: each notice is recorded as a line of the calls file, and a click on its
// window comes back to the notice that offered one.
TEST(StandInNotificationService, RecordsEachNoticeAndAClickOnItsWindowComesBack) {
  ensureApp();
  if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is missing";
  PrivateBus daemon;
  ASSERT_FALSE(daemon.address().isEmpty());
  QDBusConnection server = QDBusConnection::connectToBus(daemon.address(), "stand-in");
  ASSERT_TRUE(server.isConnected());
  vt::test::TempDir dir;
  // The service appends one JSON object per notice to this file.
  const std::string log = dir.file("calls.jsonl");
  {
    // With show set, each notice also opens a NoticeWindow, which the click helper below finds and
    // presses.
    NotificationService service(QString::fromStdString(log), /*show=*/true);
    ASSERT_TRUE(service.registerOn(server));
    vt::platform::DesktopNotifications tray(QDBusConnection::connectToBus(daemon.address(), "tray"), nullptr);
    // Reads the whole file again on each call and parses it line by line, so pumpUntil can wait on
    // the count of records.
    auto records = [&] {
      std::vector<nlohmann::json> out;
      std::istringstream in(vt::test::slurp(log));
      for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
      return out;
    };
    // The notice's window on screen, clicked as a person would.
    auto click = [](const QString& title) {
      // Only a visible NoticeWindow with a matching title is pressed, 5 px inside its top-left
      // corner.
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* n = dynamic_cast<NoticeWindow*>(w);
        if (!n || !n->isVisible() || n->windowTitle() != title) continue;
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), n->mapToGlobal(QPointF(5, 5)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(n, &press);
        return true;
      }
      return false;
    };

    int opened = 0;
    bool unavailable = false;
    // The click handler is nullptr, so this notice offers no action. The second callback, which
    // flags the service as unavailable, must never run while the service is registered.
    tray.post("Vantor Agent", "Backup queued.", nullptr, [&] { unavailable = true; });
    ASSERT_TRUE(pumpUntil([&] { return records().size() == 1; }));
    ASSERT_TRUE(click("Vantor Agent")) << "a plain notice: nothing comes back";
    tray.post(
        "Support ticket created", "Ticket T-7 was created on your behalf.", [&] { ++opened; },
        [&] { unavailable = true; });
    ASSERT_TRUE(pumpUntil([&] { return records().size() == 2; }));
    ASSERT_TRUE(click("Support ticket created"));
    // The press on the second window must come back through the bus to the click handler.
    EXPECT_TRUE(pumpUntil([&] { return opened == 1; }));
    EXPECT_FALSE(unavailable);

    const auto r = records();
    EXPECT_EQ(r[0]["service"], "org.freedesktop.Notifications");
    EXPECT_EQ(r[0]["app"], "Vantor Agent");
    EXPECT_EQ(r[0]["body"], "Backup queued.");
    EXPECT_EQ(r[0]["actions"], nlohmann::json::array());
    EXPECT_EQ(r[1]["title"], "Support ticket created");
    EXPECT_EQ(r[1]["body"], "Ticket T-7 was created on your behalf.");
    // A notice with a click handler offers the action pair "default"/"Open"; the plain one offers
    // none.
    EXPECT_EQ(r[1]["actions"], nlohmann::json::array({"default", "Open"}));
    EXPECT_NE(r[0]["id"], r[1]["id"]);
    EXPECT_TRUE(r[1]["time_ms"].is_number_integer());
  }
  // Disconnects only after the scope has destroyed the service and the tray that used these
  // connections.
  QDBusConnection::disconnectFromBus("tray");
  QDBusConnection::disconnectFromBus("stand-in");

  // What a runaway sender brings is cut.
  const auto cut = nlohmann::json::parse(
      noticeRecord("app", "title", QString(10000, 'x'), QStringList(40, "a"), 1, 0).toStdString());
  EXPECT_EQ(cut["body"].get<std::string>().size(), 4096u);
  EXPECT_EQ(cut["actions"].size(), 16u);
}

}  // namespace
}  // namespace standin
