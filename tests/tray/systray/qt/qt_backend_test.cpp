// The Qt backend on Qt's offscreen platform: the model mirrored into QMenu/QAction, clicks and
// the loop. Changes are posted to the GUI thread, so each check first lets the posted ones run.
#include "systray/qt/qt_backend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <climits>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/native_bridge.h"
#include "support/log_capture.h"
#include "systray/qt/gui_queue.h"

using namespace std::chrono_literals;
using systray::ClickResult;
using systray::Item;
using systray::Tray;
using systray::WaitStatus;

namespace {

int qtArgc = 1;
char qtArg0[] = "test_tray_systray_qt";
char* qtArgv[] = {qtArg0, nullptr};

std::vector<uint8_t> solidPng(QColor colour) {
  QImage img(16, 16, QImage::Format_ARGB32);
  img.fill(colour);
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return {out.begin(), out.end()};
}

QColor centrePixel(const QIcon& icon) { return icon.pixmap(16, 16).toImage().pixelColor(8, 8); }

void awaitListener(Tray& tray, const Item& item) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tray.listenerCount(item.id()) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
}

class QtBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One application for the whole program; the backends adopt it.
    if (!QCoreApplication::instance()) new QApplication(qtArgc, qtArgv);
  }

  QtBackendTest() {
    auto backend = systray::makeQtBackend(qtArgc, qtArgv);
    menu = systray::qtMenu(*backend);
    icon = systray::qtTrayIcon(*backend);
    tray = std::make_unique<Tray>(std::move(backend));
  }

  // Lets the GUI thread apply what was posted to it.
  void settle() { QCoreApplication::sendPostedEvents(); }

  QAction* action(QMenu* m, const QString& text) {
    for (QAction* a : m->actions())
      if (a->text() == text) return a;
    return nullptr;
  }

  QMenu* menu = nullptr;
  QSystemTrayIcon* icon = nullptr;
  std::unique_ptr<Tray> tray;
};

TEST_F(QtBackendTest, TreeIsMirroredIntoMenusAndActions) {
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(tray->nativeStatusItem(), static_cast<void*>(icon));
  Item status = tray->addMenuItem("Status: OK", "agent is fine");
  Item sep = tray->addMenuItem("────────", "");
  sep.disable();
  Item vpn = tray->addMenuItem("Backup & Restore", "<b>not bold</b>");
  Item auto_ = vpn.addSubItemCheckbox("Auto-connect", "", true);
  Item net = vpn.addSubItem("Networks", "");
  net.addSubItem("Office", "");
  Item hidden = tray->addMenuItem("Hidden", "");
  hidden.hide();
  tray->setTooltip("Vantor Agent");

  // Posted, not applied: the caller never waits for the GUI thread.
  EXPECT_TRUE(menu->actions().isEmpty());
  settle();

  auto top = menu->actions();
  ASSERT_EQ(top.size(), 4);
  EXPECT_EQ(top[0]->text(), "Status: OK");
  EXPECT_EQ(top[0]->toolTip(), "agent is fine");
  EXPECT_TRUE(menu->toolTipsVisible());
  EXPECT_FALSE(top[1]->isEnabled());
  EXPECT_FALSE(top[1]->isSeparator());
  EXPECT_EQ(top[2]->text(), "Backup && Restore");   // shown as "Backup & Restore"
  EXPECT_FALSE(top[2]->toolTip().contains("<b>"));  // markup shown as text, not rendered
  EXPECT_FALSE(top[3]->isVisible());
  EXPECT_EQ(icon->toolTip(), "Vantor Agent");

  QMenu* sub = top[2]->menu();
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(sub->actions().size(), 2);
  EXPECT_TRUE(sub->actions()[0]->isCheckable());
  EXPECT_TRUE(sub->actions()[0]->isChecked());
  ASSERT_NE(sub->actions()[1]->menu(), nullptr);
  EXPECT_EQ(sub->actions()[1]->menu()->actions()[0]->text(), "Office");
}

TEST_F(QtBackendTest, UpdatesAndRemovalsFollowInOrder) {
  Item a = tray->addMenuItem("A", "");
  Item b = tray->addMenuItem("B", "");
  Item nested = b.addSubItem("B1", "");
  nested.addSubItem("B11", "");
  Item plain = tray->addMenuItem("Plain", "");
  settle();

  a.setTitle("A2");
  a.setTitle("A3");
  a.disable();
  plain.check();  // a plain item may carry a check mark too
  b.hide();
  b.show();
  nested.remove();
  a.setTooltip("tip");
  settle();

  auto top = menu->actions();
  ASSERT_EQ(top.size(), 3);
  EXPECT_EQ(top[0]->text(), "A3");
  EXPECT_EQ(top[0]->toolTip(), "tip");
  EXPECT_FALSE(top[0]->isEnabled());
  EXPECT_TRUE(top[1]->isVisible());
  EXPECT_EQ(top[1]->menu(), nullptr);  // its only nested item is gone: a plain item again
  EXPECT_TRUE(top[2]->isChecked());

  b.remove();
  settle();
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[1]->text(), "Plain");
}

// Counts the shown entries of a menu after each change Qt tells it of.
class ShownEntriesWatch : public QObject {
 public:
  explicit ShownEntriesWatch(QMenu* menu) : menu_(menu) { menu->installEventFilter(this); }
  int fewest = INT_MAX;

  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto t = event->type();
    // Qt has changed its list of actions, or the action, before it tells the menu.
    if (watched == menu_ &&
        (t == QEvent::ActionAdded || t == QEvent::ActionChanged || t == QEvent::ActionRemoved)) {
      int shown = 0;
      for (QAction* a : menu_->actions()) shown += a->isVisible() ? 1 : 0;
      fewest = std::min(fewest, shown);
    }
    return false;
  }

 private:
  QMenu* menu_;
};

// Qt closes an open menu the moment it has no shown entry, even if entries come back in the same
// job: a batch that swaps every entry must never pass through an empty menu.
TEST_F(QtBackendTest, ABatchThatSwapsEveryEntryNeverEmptiesTheMenu) {
  Item builtin1 = tray->addMenuItem("Built-in 1", "");
  Item builtin2 = tray->addMenuItem("Built-in 2", "");
  Item oldServer = tray->addMenuItem("Old server entry", "");
  settle();

  ShownEntriesWatch watch(menu);
  Item added;
  {
    systray::Batch step(tray.get());
    builtin1.hide();
    builtin2.show();  // shown, then hidden for good within the step
    builtin2.hide();
    oldServer.remove();
    added = tray->addMenuItem("Server entry", "");
    added.hide();
    added.show();
  }
  settle();

  EXPECT_GE(watch.fewest, 1);
  auto top = menu->actions();
  ASSERT_EQ(top.size(), 3);
  EXPECT_FALSE(action(menu, "Built-in 1")->isVisible());
  EXPECT_FALSE(action(menu, "Built-in 2")->isVisible());
  EXPECT_TRUE(action(menu, "Server entry")->isVisible());
  EXPECT_EQ(action(menu, "Old server entry"), nullptr);
}

TEST_F(QtBackendTest, ActionClicksReachListenersWithoutTogglingCheckMarks) {
  Item box = tray->addMenuItemCheckbox("Auto", "", false);
  Item off = tray->addMenuItem("Off", "");
  off.disable();
  settle();
  QAction* boxAction = action(menu, "Auto");
  ASSERT_NE(boxAction, nullptr);

  boxAction->trigger();  // nobody waits: dropped
  EXPECT_FALSE(boxAction->isChecked());

  auto got = std::async(std::launch::async, [&] { return box.waitClick(10s); });
  awaitListener(*tray, box);
  boxAction->trigger();
  EXPECT_EQ(got.get(), WaitStatus::Clicked);
  EXPECT_FALSE(boxAction->isChecked());
  EXPECT_FALSE(box.checked());

  // The program decides the mark.
  box.check();
  settle();
  EXPECT_TRUE(boxAction->isChecked());

  auto none = std::async(std::launch::async, [&] { return off.waitClick(200ms); });
  awaitListener(*tray, off);
  action(menu, "Off")->trigger();
  EXPECT_EQ(none.get(), WaitStatus::TimedOut);
}

TEST_F(QtBackendTest, TemplateImagesTakeTheMenuTextColourColourImagesStay) {
  const QColor red(255, 0, 0);
  Item tmpl = tray->addMenuItem("Template", "");
  Item colour = tray->addMenuItem("Colour", "");
  tmpl.setTemplateIcon(solidPng(red));
  colour.setIcon(solidPng(red));
  tray->setTemplateIcon(solidPng(red));
  settle();

  const QColor text = menu->palette().color(QPalette::Active, QPalette::WindowText);
  ASSERT_NE(text, red);
  EXPECT_EQ(centrePixel(action(menu, "Template")->icon()), text);
  EXPECT_EQ(centrePixel(action(menu, "Colour")->icon()), red);
  EXPECT_NE(centrePixel(icon->icon()), red);

  // A change of appearance re-tints the template image.
  const QPalette saved = QApplication::palette();
  QPalette dark = saved;
  dark.setColor(QPalette::WindowText, QColor(250, 250, 250));
  QApplication::setPalette(dark);
  settle();
  EXPECT_EQ(centrePixel(action(menu, "Template")->icon()), QColor(250, 250, 250));
  EXPECT_EQ(centrePixel(action(menu, "Colour")->icon()), red);
  QApplication::setPalette(saved);

  // Bytes that are no image leave no icon and no harm.
  colour.setIcon({1, 2, 3});
  settle();
  EXPECT_TRUE(action(menu, "Colour")->icon().isNull());
}

// Rows that show the same glyph share one picture: a menu of thousands of rows holds a few.
TEST_F(QtBackendTest, RowsWithOneImageShareOneIcon) {
  const QColor blue(0, 0, 255), green(0, 255, 0);
  Item a = tray->addMenuItem("A", ""), b = tray->addMenuItem("B", ""), c = tray->addMenuItem("C", "");
  a.setTemplateIcon(solidPng(blue));
  b.setTemplateIcon(solidPng(blue));
  c.setTemplateIcon(solidPng(green));
  settle();
  EXPECT_EQ(action(menu, "A")->icon().cacheKey(), action(menu, "B")->icon().cacheKey());
  EXPECT_NE(action(menu, "A")->icon().cacheKey(), action(menu, "C")->icon().cacheKey());
  // The same bytes as a colour image are another icon.
  b.setIcon(solidPng(blue));
  settle();
  EXPECT_NE(action(menu, "A")->icon().cacheKey(), action(menu, "B")->icon().cacheKey());
  EXPECT_EQ(centrePixel(action(menu, "B")->icon()), blue);
}

TEST_F(QtBackendTest, LeftClickCallsHandlerWhileSetOtherwiseOpensMenu) {
  tray->addMenuItem("Item", "");
  settle();
  int calls = 0;
  tray->setOnLeftClick([&] { ++calls; });
  emit icon->activated(QSystemTrayIcon::Trigger);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(menu->isVisible());

  // A right click belongs to the menu, never to the handler.
  emit icon->activated(QSystemTrayIcon::Context);
  EXPECT_EQ(calls, 1);

  tray->setOnLeftClick(nullptr);
  emit icon->activated(QSystemTrayIcon::Trigger);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(menu->isVisible());
  menu->hide();
}

TEST_F(QtBackendTest, InvalidUtf8TitlesAreHarmless) {
  Item a = tray->addMenuItem(std::string("Caf\xc3", 4), std::string("\xff\xfe", 2));
  a.setTitle(std::string("\x80\x80 cut \xe2\x82", 9));
  settle();
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_TRUE(menu->actions()[0]->text().contains(QChar::ReplacementCharacter));
  EXPECT_TRUE(menu->actions()[0]->text().contains(" cut "));
}

TEST_F(QtBackendTest, LoopRunsReadyOnItsOwnThreadAndEndsOnQuit) {
  Item item = tray->addMenuItem("Before", "");
  std::atomic<bool> differentThread{false};
  std::atomic<int> exits{0};
  const auto main = std::this_thread::get_id();
  tray->run(
      [&] {
        differentThread = std::this_thread::get_id() != main;
        tray->addMenuItem("From ready", "");
        tray->quit();
      },
      [&] { ++exits; });
  EXPECT_TRUE(differentThread);
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(item.waitClick(), WaitStatus::Closed);
  settle();
  EXPECT_NE(action(menu, "From ready"), nullptr);
}

// The system has no thread to spare for the ready callback at first: the loop runs on (the status
// item shows, nothing ends) and tries again until it gets one.
TEST_F(QtBackendTest, ARefusedReadyThreadIsTriedAgainFromTheLoop) {
  vt::test::LogCapture log;
  // A timer of no interval fires on every turn of the loop. Each try, made on the GUI thread, notes
  // how many turns there were: a retry that waited on the GUI thread would leave none between two.
  int turns = 0;
  QTimer turning;
  QObject::connect(&turning, &QTimer::timeout, [&turns] { ++turns; });
  turning.start(0);
  std::vector<int> turnsAtTry;
  systray::ReadyThread refusing{[&](std::function<void()> fn) {
                                  turnsAtTry.push_back(turns);
                                  if (turnsAtTry.size() <= 2)
                                    throw std::system_error(EAGAIN, std::generic_category());
                                  return std::thread(std::move(fn));
                                },
                                1ms};
  auto backend = systray::makeQtBackend(qtArgc, qtArgv, refusing);
  QSystemTrayIcon* shown = systray::qtTrayIcon(*backend);
  Tray refused(std::move(backend));
  std::atomic<bool> ready{false};
  refused.run(
      [&] {
        ready = true;
        refused.quit();
      },
      nullptr);
  EXPECT_TRUE(ready.load());
  ASSERT_EQ(turnsAtTry.size(), 3u);
  for (size_t i = 1; i < turnsAtTry.size(); ++i)
    EXPECT_GT(turnsAtTry[i], turnsAtTry[i - 1])
        << "the loop served nothing between tries " << i << " and " << i + 1;
  EXPECT_FALSE(shown->isVisible()) << "the loop has ended as usual";
  EXPECT_EQ(log.sink->count("ready task not started: Resource temporarily unavailable"), 1);
  EXPECT_EQ(log.sink->count("ready task started (2 tries refused)"), 1);
}

TEST_F(QtBackendTest, QuitBeforeRunReturnsAtOnce) {
  bool ready = false;
  tray->quit();
  tray->run([&] { ready = true; }, nullptr);
  EXPECT_FALSE(ready);
}

TEST_F(QtBackendTest, TerminationSignalCallsOnExitOnceThenEndsLoop) {
  Item item = tray->addMenuItem("Item", "");
  std::atomic<int> exits{0};
  auto listener = std::async(std::launch::async, [&] { return item.waitClick(10s); });
  tray->run(
      [&] {
        awaitListener(*tray, item);
        ::kill(::getpid(), SIGTERM);
      },
      [&] { ++exits; });
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(listener.get(), WaitStatus::Closed);
  EXPECT_FALSE(icon->isVisible());
}

TEST_F(QtBackendTest, LoopEndedByQtItselfCountsAsSystemExit) {
  std::atomic<int> exits{0};
  // What the session manager does at logout.
  tray->run([] { QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection); }, [&] { ++exits; });
  EXPECT_EQ(exits, 1);
}

TEST(QtNativeBridge, DisableAutomaticTerminationKeepsTheAppWithoutWindows) {
  QGuiApplication::setQuitOnLastWindowClosed(true);
  vt_tray_disable_automatic_termination();
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
}

TEST(QtBackendAccessors, OtherBackendsHaveNoQtObjects) {
  auto memory = systray::makeMemoryBackend();
  EXPECT_EQ(systray::qtMenu(*memory), nullptr);
  EXPECT_EQ(systray::qtTrayIcon(*memory), nullptr);
}

TEST_F(QtBackendTest, GuiQueueRunsEveryJobOnTheGuiThreadInEachPostersOrder) {
  systray::GuiQueue queue;
  constexpr int kThreads = 4, kJobs = 200;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the GUI thread only
  std::atomic<bool> offGui{false};
  const auto gui = std::this_thread::get_id();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i)
        queue.post([&, t, i] {
          if (std::this_thread::get_id() != gui) offGui = true;
          seen[t].push_back(i);
        });
    });
  for (auto& p : posters) p.join();
  QCoreApplication::sendPostedEvents();

  EXPECT_FALSE(offGui);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t{kJobs}) << "poster " << t;
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(seen[t][i], i) << "poster " << t;
  }
}

}  // namespace
