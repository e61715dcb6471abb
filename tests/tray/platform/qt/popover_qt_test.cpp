// The popover card on Qt's offscreen platform: what it paints, checked by pixels (fills, switch,
// glyphs, photo, the label beside a check mark), and the panel the bridge puts on screen: its
// size, its scroll bar, a left click reaching the context's action, an update in place, the order
// of opening and closing, Escape.
#include "platform/qt/popover_qt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <thread>

#include "services/app.h"
#include "services/menu_icons.h"
#include "features/menu/popover_rows.h"
#include "features/menu/profile_photo.h"
#include "platform/native_bridge.h"
#include "support/fakes.h"
#include "support/polling.h"
#include "systray/qt/qt_backend.h"

namespace vt::popover {
namespace {

int qtArgc = 1;
char qtArg0[] = "test_tray_platform_qt";
char* qtArgv[] = {qtArg0, nullptr};

void ensureApp() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!QCoreApplication::instance()) new QApplication(qtArgc, qtArgv);
}

QImage render(const std::vector<Row>& rows, int hover = -1) {
  ensureApp();
  QImage img(static_cast<int>(kWidth), static_cast<int>(contentHeight(rows)), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  paintCard(p, rows, hover, img.size());
  p.end();
  return img;
}

Row item(std::string label, std::string id = "a1") {
  Row r;
  r.label = std::move(label);
  r.rowID = std::move(id);
  return r;
}

// The row's top inset area: inside its fill, above its text.
QColor fillSample(const QImage& img, int rowTop) { return img.pixelColor(200, rowTop + 6); }

TEST(PopoverPaint, ActiveFillAndHoverOnlyOnClickableRows) {
  std::vector<Row> rows = {item("Active"), item("Plain"), item("Disabled"), item("No id", "")};
  rows[0].active = true;
  rows[2].enabled = false;
  const int top[] = {9, 51, 93, 135};

  const QImage still = render(rows);
  const QColor active = fillSample(still, top[0]);
  EXPECT_GT(active.blue(), 200);
  EXPECT_LT(active.red(), 60);
  const QColor card = fillSample(still, top[1]);
  EXPECT_NEAR(card.red(), 41, 3);  // white 0.16
  EXPECT_EQ(card.red(), card.blue());

  EXPECT_GT(fillSample(render(rows, 1), top[1]).red(), card.red() + 10);      // hover highlight
  EXPECT_EQ(fillSample(render(rows, 2), top[2]), fillSample(still, top[2]));  // disabled: none
  EXPECT_EQ(fillSample(render(rows, 3), top[3]), fillSample(still, top[3]));  // no id: none
  Row header = item("Header");
  header.role = "header";
  header.enabled = false;
  EXPECT_EQ(fillSample(render({header}, 0), 9), fillSample(render({header}), 9));
}

TEST(PopoverPaint, SwitchKnobFollowsTheCheckedFlag) {
  Row on = item("VPN On");
  on.control = "switch";
  on.checked = true;
  on.active = true;
  Row off = on;
  off.checked = false;
  off.active = false;
  const QImage img = render({on, off});
  // Track (x + w - 58, midY - 12, 48, 24) with x = 9, w = 402: knob centres at 389 (on), 365 (off).
  const int mid0 = 9 + 21, mid1 = 51 + 21;
  EXPECT_GT(img.pixelColor(389, mid0).lightness(), 240);  // knob on the right
  EXPECT_GT(img.pixelColor(365, mid0).blue(), 200);       // blue track on the left
  EXPECT_LT(img.pixelColor(365, mid0).red(), 60);
  EXPECT_GT(img.pixelColor(365, mid1).lightness(), 240);  // knob on the left
  EXPECT_LT(img.pixelColor(389, mid1).lightness(), 200);  // grey track on the right
}

TEST(PopoverPaint, ALongCheckedLabelEndsBeforeTheCheckMark) {
  // Check mark (x + w - 28, midY - 7, 14, 14) with x = 9, w = 402: from 383 on.
  Row markOnly = item("");
  markOnly.checked = true;
  const QImage mark = render({markOnly});
  for (const char* fill : {"W", "i", "a."}) {
    std::string label;
    while (label.size() < 200) label += fill;
    Row longLabel = item(label);
    longLabel.checked = true;
    const QImage img = render({longLabel});
    int lastTextColumn = -1;  // the rightmost column where the label changed anything
    for (int x = 0; x < img.width(); ++x)
      for (int y = 9; y < 51; ++y)
        if (img.pixel(x, y) != mark.pixel(x, y)) lastTextColumn = x;
    EXPECT_GT(lastTextColumn, 300) << fill << ": the label fills its row";
    EXPECT_LT(lastTextColumn, 383 - 4) << fill << ": the label's end keeps clear of the check mark";
  }
}

TEST(PopoverPaint, GlyphsKeepEveryPixelOfTheirOutline) {
  // Symbol box (ix, midY - 8, 16, 16) with ix = 9 + 12 and midY = 9 + 21; the 18 x 18 glyph is
  // drawn as made, centred on it.
  const int gx0 = 21 - 1, gy0 = 22 - 1;
  for (const char* key :
       {"about", "backup", "chat", "dashboard", "diag", "drive", "exit", "folder", "globe", "help", "lock",
        "lock-open", "package", "refresh", "rmm", "sync", "ticket", "vpn", "warning"}) {
    Row row = item("Row");
    row.icon = key;
    const QImage img = render({row});
    menuIconCanvas glyph(menuIconTemplateColor);
    drawMenuGlyph(glyph, key);
    int wrong = 0;
    for (int y = 0; y < menuIconCanvas::size; ++y)
      for (int x = 0; x < menuIconCanvas::size; ++x) {
        const bool on = glyph.pixel(x, y).a != 0;
        const int shown = img.pixelColor(gx0 + x, gy0 + y).lightness();
        if (on ? shown < 150 : shown > 90) ++wrong;
      }
    EXPECT_EQ(wrong, 0) << key << ": pixels of the glyph lost or smeared";
  }
}

std::string pngDataURL(QColor color) {
  QImage img(40, 20, QImage::Format_ARGB32);
  img.fill(color);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return "data:image/png;base64," + bytes.toBase64().toStdString();
}

TEST(PopoverPaint, AccountAvatarShowsThePhotoOrTheFallback) {
  Row account = item("ann Example");
  account.role = "account";
  account.subtitle = "ann@example.com";
  // Avatar A = (x + 12, midY - 25, 50, 50) with x = 9 and midY = 9 + 39: a point left of centre.
  const int ax = 9 + 12 + 8, ay = 48;
  struct Case {
    const char* name;
    std::string data;
    bool photo;
  } cases[] = {
      {"photo", pngDataURL(Qt::red), true},
      {"none", "", false},
      {"not a data URL", "https://example.com/p.png", false},
      {"bad base64", "data:image/png;base64,@@@@", false},
      {"not an image", "data:image/png;base64,aGVsbG8=", false},
  };
  for (const Case& c : cases) {
    account.imageData = c.data;
    const QColor px = render({account}).pixelColor(ax, ay);
    if (c.photo) {
      EXPECT_GT(px.red(), 200) << c.name;
      EXPECT_LT(px.blue(), 60) << c.name;
    } else {
      EXPECT_GT(px.blue(), 180) << c.name;
      EXPECT_LT(px.red(), 80) << c.name;
    }
  }
}

TEST(PopoverPaint, ThePhotosEdgeIsSmooth) {
  // The picture as the tray hands it over: cut to a circle with hard, pixel-stepped edges.
  QImage square(96, 96, QImage::Format_RGB32);
  square.fill(Qt::red);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  square.save(&buf, "PNG");
  const auto circle =
      circularProfilePNG(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  ASSERT_TRUE(circle);
  Row account = item("Ann");
  account.role = "account";
  account.imageData = "data:image/png;base64," + QByteArray(reinterpret_cast<const char*>(circle->data()),
                                                            static_cast<qsizetype>(circle->size()))
                                                     .toBase64()
                                                     .toStdString();
  const QImage cut = render({account});
  account.imageData = pngDataURL(Qt::red);  // a plain picture: the avatar's own circle is its edge
  const QImage plain = render({account});
  // Avatar A = (21, 23, 50, 50).
  int worst = 0;
  for (int y = 20; y < 76; ++y)
    for (int x = 18; x < 74; ++x)
      worst = std::max(worst, std::abs(cut.pixelColor(x, y).red() - plain.pixelColor(x, y).red()));
  EXPECT_LE(worst, 24) << "the picture's own stepped edge shows";
  EXPECT_GT(cut.pixelColor(46, 48).red(), 240) << "the picture is drawn";
}

class PopoverPanel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureApp(); }
  void TearDown() override {
    vt_tray_hide_popover(t.app.get());
    pump([] { return currentPanel() == nullptr; });
  }
  template <class Pred>
  static bool pump(Pred done) {
    for (int i = 0; i < 200; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (done()) return true;
    }
    return done();
  }
  void showFromTask(const std::string& json) {
    std::thread([&] { vt_tray_show_popover(t.app.get(), json.c_str()); }).join();
  }
  test::TestApp t;
};

TEST_F(PopoverPanel, OpensSizedForItsRowsAndAClickRunsTheRowsAction) {
  std::atomic<int> ran{0};
  {
    std::lock_guard lock(t.app->popover.mu);
    t.app->popover.actions["a2"] = [&] { ran++; };
  }
  showFromTask(R"([{"id":"a1","role":"item","label":"One","enabled":false},
                   {"id":"a2","role":"item","label":"Two","enabled":true},
                   {"role":"separator","label":"","enabled":false},
                   {"role":"header","label":"More","enabled":false},
                   {"id":"a3","role":"item","label":"Three","enabled":true}])");
  ASSERT_TRUE(pump([] { return currentPanel() && currentPanel()->isVisible(); }));
  EXPECT_EQ(currentPanel()->size(), QSize(420, 18 + 42 + 42 + 12 + 30 + 42));
  ASSERT_TRUE(pump([] { return paintCount() > 0; }));

  // An empty list leaves the panel as it is.
  QWidget* panel = currentPanel();
  showFromTask("[]");
  pump([] { return false; });
  EXPECT_EQ(currentPanel(), panel);

  auto press = [](QWidget* view, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent e(QEvent::MouseButtonPress, at, view->mapToGlobal(at), button, button, Qt::NoModifier);
    QApplication::sendEvent(view, &e);
  };
  press(currentView(), {100, 20});                   // disabled row
  press(currentView(), {100, 105});                  // separator
  press(currentView(), {4, 70});                     // margin
  press(currentView(), {100, 60}, Qt::RightButton);  // "Two", but not the left button
  press(currentView(), {100, 60}, Qt::MiddleButton);
  pump([] { return false; });
  ASSERT_NE(currentPanel(), nullptr);
  EXPECT_EQ(ran.load(), 0);

  press(currentView(), {100, 60});  // "Two"
  ASSERT_TRUE(pump([] { return currentPanel() == nullptr; }));
  t.app->tasks.wait();
  EXPECT_EQ(ran.load(), 1);
}

// n item rows with the ids a<firstID>, a<firstID + 1>, ...
std::string itemsJSON(int n, const std::string& prefix = "Row", int firstID = 1) {
  std::string s = "[";
  for (int i = 0; i < n; ++i)
    s += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(firstID + i) + R"(","label":")" + prefix +
         " " + std::to_string(i + 1) + R"(","icon":"vpn"})";
  return s + "]";
}

QScrollBar* visibleScrollBar(QWidget* panel) {
  for (QScrollBar* bar : panel->findChildren<QScrollBar*>())
    if (bar->isVisible()) return bar;
  return nullptr;
}

TEST_F(PopoverPanel, ALongCardScrollsInsideItsRoundedShape) {
  showFromTask(itemsJSON(20));  // 858 high, more than the offscreen screen allows
  ASSERT_TRUE(pump([] { return currentPanel() && currentPanel()->isVisible() && paintCount() > 0; }));
  QWidget* panel = currentPanel();
  const int h = panel->height();
  ASSERT_LT(h, 858);
  QScrollBar* bar = visibleScrollBar(panel);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(currentView()->width(), 420) << "the card keeps its width";

  // Inside the card (inset 1, corners of radius 18), in the margin right of the rows.
  const QRect g(bar->mapTo(panel, QPoint(0, 0)), bar->size());
  EXPECT_GE(g.left(), 411);
  EXPECT_LE(g.right(), 418);
  EXPECT_LE(g.width(), 8) << "slim";
  EXPECT_GE(g.top(), 18);
  EXPECT_LE(g.bottom(), h - 18);

  // A dark card under a faint handle: beside the handle the card shows through, the handle is
  // lighter than the card but no outlined box.
  const QImage shot = panel->grab().toImage();
  const int bx = g.center().x();
  const QColor card = shot.pixelColor(bx, h - 12);  // below the bar, inside the card
  const QColor groove = shot.pixelColor(bx, g.bottom() - 4);
  const QColor handle = shot.pixelColor(bx, g.top() + 6);
  EXPECT_NEAR(groove.lightness(), card.lightness(), 4);
  EXPECT_GT(handle.lightness(), card.lightness() + 15);
  EXPECT_LT(handle.lightness(), 170);
  for (int y = g.top(); y <= g.bottom(); ++y)
    ASSERT_LT(shot.pixelColor(g.left(), y).lightness(), 170) << "no outline at " << y;

  // Scrolled down, the card keeps its rounded outline at the panel's edges and rows stay inside.
  QWheelEvent wheel(QPointF(200, 200), panel->mapToGlobal(QPointF(200, 200)), QPoint(), QPoint(0, -240),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(currentView(), &wheel);
  ASSERT_TRUE(pump([&] { return bar->value() > 0; }));
  ASSERT_LT(bar->value(), bar->maximum());
  pump([] { return false; });
  const QImage scrolled = panel->grab().toImage();
  EXPECT_EQ(scrolled.pixelColor(1, 1).alpha(), 0) << "a rounded corner at the top";
  EXPECT_EQ(scrolled.pixelColor(1, h - 2).alpha(), 0) << "and at the bottom";
  EXPECT_GT(scrolled.pixelColor(200, 4).alpha(), 200) << "the card fills the top edge";
  EXPECT_NEAR(scrolled.pixelColor(200, 4).lightness(), card.lightness(), 4) << "no row above the margin";
}

TEST_F(PopoverPanel, AnUpdateReplacesTheRowsInPlace) {
  std::atomic<int> fresh{0}, stale{0};
  {
    std::lock_guard lock(t.app->popover.mu);
    t.app->popover.actions["a5"] = [&] { stale++; };
    t.app->popover.actions["a25"] = [&] { fresh++; };
  }
  // The card opens with the cached rows; the user scrolls and points at a row.
  showFromTask(itemsJSON(20, "Cached"));
  ASSERT_TRUE(pump([] { return currentPanel() && currentPanel()->isVisible() && paintCount() > 0; }));
  QWidget* panel = currentPanel();
  QWidget* view = currentView();
  QScrollBar* bar = visibleScrollBar(panel);
  ASSERT_NE(bar, nullptr);
  bar->setValue(84);                          // two rows
  const QPointF onRow(200, 9 + 2 * 42 + 21);  // the fifth row: a5, then a25
  QMouseEvent move(QEvent::MouseMove, onRow, view->mapToGlobal(onRow), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(view, &move);
  pump([] { return false; });
  const QColor hovered = view->grab().toImage().pixelColor(300, static_cast<int>(onRow.y()));

  // The server's rows arrive: only the update itself runs, the card is not drawn again yet.
  const int paints = paintCount();
  std::thread([&] { vt_tray_update_popover(t.app.get(), itemsJSON(22, "Fresh", 21).c_str()); }).join();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
  ASSERT_EQ(paintCount(), paints);
  auto press = [&] {
    QMouseEvent e(QEvent::MouseButtonPress, onRow, view->mapToGlobal(onRow), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(view, &e);
  };
  press();  // on a5 as the user saw it, which no longer exists
  pump([] { return false; });
  EXPECT_EQ(currentPanel(), panel) << "the same card, still open";
  EXPECT_EQ(currentView(), view);
  EXPECT_GT(paintCount(), paints);
  EXPECT_EQ(bar->value(), 84) << "the scroll position is kept";
  EXPECT_EQ(view->grab().toImage().pixelColor(300, static_cast<int>(onRow.y())), hovered)
      << "the row under the mouse is highlighted";
  t.app->tasks.wait();
  EXPECT_EQ(stale.load(), 0);

  press();  // now on a25, as drawn
  ASSERT_TRUE(pump([] { return currentPanel() == nullptr; }));
  t.app->tasks.wait();
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(stale.load(), 0);
}

// A context whose status item is the Qt backend's, as in the tray: work for the card goes
// through the status item's queue.
struct QtTrayContext {
  QtTrayContext() {
    AppDeps deps;
    deps.clock = &clock;
    deps.runner = &runner;
    deps.http = &http;
    deps.tray = &tray;
    deps.env = Env::fromMap({{"HOME", home.path()}, {"VT_INSTALL_DIR", install.path()}});
    deps.paths = test::testPaths(home.path(), install.path());
    deps.endpoints = test::refusingAgent();
    app = std::make_unique<App>(std::move(deps));
  }
  test::TempDir home, install;
  FakeClock clock;
  test::RecordingRunner runner;
  CurlHttpClient http;
  systray::Tray tray{systray::makeQtBackend(qtArgc, qtArgv)};
  std::unique_ptr<App> app;
};

TEST_F(PopoverPanel, ShowAndHideKeepTheOrderTheyWereAskedIn) {
  QtTrayContext qt;
  void* ctx = qt.app.get();
  // From a task, with the GUI thread busy meanwhile: open a card, close it, open another.
  std::thread([&] {
    vt_tray_show_popover(ctx, itemsJSON(2, "First").c_str());
    vt_tray_hide_popover(ctx);
    vt_tray_show_popover(ctx, itemsJSON(3, "Second").c_str());
  }).join();
  ASSERT_TRUE(pump([] { return currentPanel() != nullptr && currentPanel()->isVisible(); }))
      << "the card asked for last is on screen";
  pump([] { return false; });
  ASSERT_NE(currentPanel(), nullptr);
  EXPECT_EQ(currentPanel()->height(), 18 + 3 * 42);

  // And a close asked for after an opening closes it.
  std::thread([&] {
    vt_tray_show_popover(ctx, itemsJSON(1).c_str());
    vt_tray_hide_popover(ctx);
  }).join();
  EXPECT_TRUE(pump([] { return currentPanel() == nullptr; }));
}

TEST_F(PopoverPanel, EscapeClosesOtherKeysDoNot) {
  showFromTask(R"([{"id":"a1","role":"item","label":"One","enabled":true}])");
  ASSERT_TRUE(pump([] { return currentPanel() != nullptr; }));
  QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  QApplication::sendEvent(currentView(), &other);
  pump([] { return false; });
  ASSERT_NE(currentPanel(), nullptr);
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(currentView(), &esc);
  EXPECT_TRUE(pump([] { return currentPanel() == nullptr; }));
}

}  // namespace
}  // namespace vt::popover
