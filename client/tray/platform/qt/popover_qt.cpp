#include "platform/qt/popover_qt.h"

#include <QApplication>
#include <QByteArray>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "platform/native_bridge.h"
#include "systray/qt/qt_tray_view.h"

namespace vt::popover {

namespace {

constexpr const char* kHostName = "vtPopoverHost";

QColor white(double w, double a) { return QColor::fromRgbF(w, w, w, a); }
const QColor kBlue = QColor::fromRgbF(0.04, 0.52, 1.0, 1.0);
const QColor kAvatar = QColor::fromRgbF(0.04, 0.52, 1.0, 0.82);

QRectF qrect(const Rect& r) { return {r.x, r.y, r.w, r.h}; }

QFont font(int px, QFont::Weight weight) {
  QFont f;
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}

void drawText(QPainter& p, const QRectF& r, const QString& text, const QFont& f, const QColor& c) {
  if (r.width() <= 0) return;
  p.setFont(f);
  p.setPen(c);
  const QString shown = QFontMetricsF(f).elidedText(text, Qt::ElideRight, r.width());
  p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// The project's own glyph for an icon key, tinted with the colour by composition; a filled circle
// where the key has no symbol of its own. A glyph is a pixel drawing of one pixel a point, a little more than
// the symbol's box: it is drawn at that size, centred on the box, so that no row or column of it is lost
// (smoothly where the screen scales it).
void drawSymbol(QPainter& p, const QRectF& r, const std::string& icon, const QColor& color) {
  size_t len = 0;
  const unsigned char* png =
      symbolName(icon) != "circle.fill" ? vt_tray_glyph_png(icon.c_str(), &len) : nullptr;
  QImage glyph;
  if (png && len > 0) glyph.loadFromData(png, static_cast<int>(len), "PNG");
  if (glyph.isNull()) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(r.adjusted(3, 3, -3, -3));
    return;
  }
  QImage tinted = glyph.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  {
    QPainter t(&tinted);
    t.setCompositionMode(QPainter::CompositionMode_SourceIn);
    t.fillRect(tinted.rect(), color);
  }
  const double side = glyph.width();  // one pixel a point, as in the menus
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side), tinted);
  p.restore();
}

void drawCheckmark(QPainter& p, const QRectF& r, const QColor& color) {
  QPainterPath path;
  path.moveTo(r.left() + r.width() * 0.1, r.top() + r.height() * 0.55);
  path.lineTo(r.left() + r.width() * 0.4, r.top() + r.height() * 0.85);
  path.lineTo(r.left() + r.width() * 0.9, r.top() + r.height() * 0.15);
  p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

void drawChevron(QPainter& p, const QRectF& r, const QColor& color) {
  QPainterPath path;
  path.moveTo(r.left() + 1, r.top() + 1);
  path.lineTo(r.right() - 1, r.center().y());
  path.lineTo(r.left() + 1, r.bottom() - 1);
  p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

void drawSwitch(QPainter& p, const QRectF& s, bool on, bool active) {
  p.setPen(Qt::NoPen);
  p.setBrush(on ? kBlue : (active ? white(1.0, 0.55) : white(0.72, 0.38)));
  p.drawRoundedRect(s, s.height() / 2, s.height() / 2);
  const double d = s.height() - 4;
  const QPointF knob = on ? QPointF(s.x() + s.width() - d - 2, s.y() + 2) : QPointF(s.x() + 2, s.y() + 2);
  p.setBrush(white(0.98, 1.0));
  p.drawEllipse(QRectF(knob, QSizeF(d, d)));
}

// Of the photo's side, cut off all round: more than the steps of its own circle (a pixel of 64)
// and the width of the avatar's smooth edge.
constexpr double kPhotoEdgeCut = 1.0 / 24;

QImage photoOf(const std::string& imageData) {
  if (imageData.rfind("data:image/", 0) != 0) return {};
  const size_t comma = imageData.find(',');
  if (comma == std::string::npos) return {};
  const QByteArray b64 = QByteArray::fromStdString(imageData.substr(comma + 1));
  auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return {};
  QImage img;
  img.loadFromData(*decoded);
  return img;
}

void paintAccount(QPainter& p, const Row& row, const QRectF& r, bool hovered) {
  const double x = r.x(), y = r.y(), w = r.width(), midY = r.y() + r.height() / 2;
  if (hovered) {
    p.setPen(Qt::NoPen);
    p.setBrush(white(1.0, 0.1));
    p.drawRoundedRect(r.adjusted(2, 3, -2, -3), 12, 12);
  }
  const QRectF a(x + 12, midY - 25, 50, 50);
  const QImage photo = photoOf(row.imageData);
  if (!photo.isNull()) {
    // The picture comes cut to a circle with hard, pixel-stepped edges (it is a menu icon too):
    // it is drawn a little larger than the avatar, through the avatar's own antialiased circle,
    // so that only that smooth edge shows.
    Rect src = aspectFillRect(photo.width(), photo.height(), {a.x(), a.y(), a.width(), a.height()});
    const double cut = src.w * kPhotoEdgeCut;
    src = {src.x + cut, src.y + cut, src.w - 2 * cut, src.h - 2 * cut};
    QTransform toAvatar = QTransform::fromTranslate(a.x(), a.y());
    toAvatar.scale(a.width() / src.w, a.height() / src.h);
    toAvatar.translate(-src.x, -src.y);
    QBrush brush(photo);
    brush.setTransform(toAvatar);
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setPen(Qt::NoPen);
    p.setBrush(brush);
    p.drawEllipse(a);
    p.restore();
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(kAvatar);
    p.drawEllipse(a);
    const QString label = QString::fromStdString(row.label);
    const QString initial = label.isEmpty() ? QStringLiteral("U") : QString(label.at(0)).toUpper();
    p.setFont(font(22, QFont::Bold));
    p.setPen(Qt::white);
    p.drawText(a, Qt::AlignCenter, initial);
  }
  const double tx = a.x() + 50 + 14;
  drawText(p, {tx, y + 17, x + w - tx - 36, 23}, QString::fromStdString(row.label), font(17, QFont::DemiBold),
           white(0.96, 1.0));
  drawText(p, {tx, y + 41, x + w - tx - 36, 19}, QString::fromStdString(row.subtitle),
           font(13, QFont::Normal), white(0.68, 1.0));
  if (row.enabled) drawChevron(p, {x + w - 22, midY - 7, 9, 14}, white(0.72, 0.85));
}

void paintItem(QPainter& p, const Row& row, const QRectF& r, bool hovered) {
  if (row.active || hovered) {
    p.setPen(Qt::NoPen);
    p.setBrush(row.active ? kBlue : white(1.0, 0.1));
    p.drawRoundedRect(r.adjusted(2, 3, -2, -3), 10, 10);
  }
  const ItemLayout l = itemLayout(row, {r.x(), r.y(), r.width(), r.height()});
  const bool header = row.role == "header";
  QColor color;
  if (row.active) {
    color = Qt::white;
  } else if (row.enabled || header) {
    color = header ? white(0.74, 0.92) : white(0.92, 1.0);
  } else {
    color = white(0.7, 0.72);
  }
  if (!header) drawSymbol(p, qrect(l.symbol), row.icon, color);
  drawText(p, qrect(l.text), QString::fromStdString(row.label),
           header ? font(13, QFont::DemiBold) : font(15, QFont::Medium), color);
  if (l.toggle.w > 0) {
    drawSwitch(p, qrect(l.toggle), row.checked, row.active);
  } else if (l.checkmark.w > 0) {
    drawCheckmark(p, qrect(l.checkmark), color);
  }
}

MouseButton buttonOf(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return MouseButton::Left;
    case Qt::RightButton:
      return MouseButton::Right;
    case Qt::MiddleButton:
      return MouseButton::Middle;
    default:
      return MouseButton::Other;
  }
}

// A slim bar in the card's own colours; the groove is the card itself.
constexpr const char* kScrollBarStyle =
    "QScrollBar:vertical { background: transparent; border: none; margin: 0; width: 6px; }"
    "QScrollBar::handle:vertical {"
    " background: rgba(255, 255, 255, 72); border: none; border-radius: 3px; min-height: 28px; }"
    "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed {"
    " background: rgba(255, 255, 255, 120); }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {"
    " height: 0; border: none; background: none; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }";

// The card: fills the panel, draws the rows scrolled by its own slim scroll bar, which lies over
// the card's right margin (as a Mac's overlay scroller does) rather than beside it.
class PopoverView final : public QWidget {
 public:
  PopoverView(void* ctx, QWidget* parent)
      : QWidget(parent), ctx_(ctx), bar_(new QScrollBar(Qt::Vertical, this)) {
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground);
    bar_->setObjectName("vtPopoverScrollBar");
    bar_->setStyleSheet(kScrollBarStyle);
    bar_->setSingleStep(14);  // three lines a wheel step: one row
    bar_->hide();
    QObject::connect(bar_, &QScrollBar::valueChanged, this, [this] {
      findHover();
      update();
    });
  }
  int paints = 0;

  void setContext(void* ctx) { ctx_ = ctx; }
  // The rows, in a card of height h; a card on screen keeps its scroll position (as far as the
  // new rows reach) and the mouse's row is found again.
  void setRows(std::vector<Row> rows, int h) {
    rows_ = std::make_shared<const std::vector<Row>>(std::move(rows));
    setFixedSize(static_cast<int>(kWidth), h);
    const int range = std::max(0, static_cast<int>(std::ceil(contentHeight(*rows_))) - h);
    bar_->setRange(0, range);
    bar_->setPageStep(h);
    const QRectF g = qrect(scrollBarRect(h));
    bar_->setGeometry(g.toRect());
    bar_->setVisible(range > 0);
    findHover();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    ++paints;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintCard(p, *rows_, hover_, size(), bar_->value());
    shown_ = rows_;
    shownIn_ = viewport();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    mouse_ = e->position();
    findHover();
  }
  void leaveEvent(QEvent*) override {
    mouse_.reset();
    findHover();
  }
  void wheelEvent(QWheelEvent* e) override {
    if (bar_->isVisible()) {
      QCoreApplication::sendEvent(bar_, e);
    } else {
      e->ignore();
    }
  }
  // A click acts on the row the user saw under the mouse, which an update may have replaced since
  // the card was last drawn. The card stays open unless the portable side finds the row's action:
  // it then closes the card itself.
  void mousePressEvent(QMouseEvent* e) override {
    if (!shown_) return;  // nothing drawn yet: nothing seen
    const std::string id =
        clickedRowID(*shown_, shownIn_, *rows_, buttonOf(e->button()), e->position().x(), e->position().y());
    if (id.empty()) return;
    vt_tray_popover_clicked(ctx_, id.c_str());
  }

 private:
  Viewport viewport() const { return {double(width()), double(height()), double(bar_->value())}; }
  // The row under the mouse, after the mouse, the rows or the scroll position changed.
  void findHover() {
    const int i = mouse_ ? rowIndexInViewport(*rows_, mouse_->x(), mouse_->y(), viewport()) : -1;
    if (i != hover_) {
      hover_ = i;
      update();
    }
  }

  void* ctx_;
  QScrollBar* bar_;  // a child of this view
  std::shared_ptr<const std::vector<Row>> rows_ = std::make_shared<const std::vector<Row>>();
  std::shared_ptr<const std::vector<Row>> shown_;  // as last drawn
  Viewport shownIn_;
  std::optional<QPointF> mouse_;
  int hover_ = -1;
};

// Lives as a child of the application object, so it needs no global and goes away with it.
class PopoverHost final : public QObject {
 public:
  explicit PopoverHost(QObject* app) : QObject(app) { setObjectName(kHostName); }

  static PopoverHost* get(bool create) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return nullptr;
    auto* found = app->findChild<QObject*>(kHostName, Qt::FindDirectChildrenOnly);
    if (found) return static_cast<PopoverHost*>(found);
    return create ? new PopoverHost(app) : nullptr;
  }

  void show(void* ctx, const std::string& json) {
    std::vector<Row> rows = parseRows(json);
    if (rows.empty()) return;  // a panel already on screen stays as it is
    hide();
    const QPoint mouse = QCursor::pos();
    const Placement pl = placement(rows, mouse);

    auto* panel = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    panel->setObjectName("vtPopoverPanel");
    panel->setWindowTitle(QStringLiteral("Vantor Agent popover"));
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    const int h = static_cast<int>(std::round(pl.frame.h));
    auto* view = new PopoverView(ctx, panel);
    view->setRows(std::move(rows), h);
    view->move(0, 0);
    place(panel, pl);
    panel_ = panel;
    view_ = view;
    ctx_ = ctx;
    mouse_ = mouse;
    panel->show();
    panel->raise();
    panel->activateWindow();
    qApp->installEventFilter(this);
  }

  // New rows for the card on screen, in place: the same window at the place of the opening, its
  // scroll position and the row under the mouse kept. Nothing when the card has been closed.
  void update(void* ctx, const std::string& json) {
    if (!panel_ || !view_) return;
    std::vector<Row> rows = parseRows(json);
    if (rows.empty()) return;
    const Placement pl = placement(rows, mouse_);
    view_->setContext(ctx);
    view_->setRows(std::move(rows), static_cast<int>(std::round(pl.frame.h)));
    place(panel_, pl);
    ctx_ = ctx;
  }

  void hide() {
    qApp->removeEventFilter(this);
    wasActive_ = false;
    if (panel_) {
      QWidget* p = panel_;
      panel_ = nullptr;
      view_ = nullptr;
      p->hide();
      p->deleteLater();
    }
  }

  QWidget* panel() const { return panel_; }
  PopoverView* view() const { return view_; }

 private:
  // The card's frame for these rows under a mouse at the given place.
  static Placement placement(const std::vector<Row>& rows, QPoint mouse) {
    QScreen* screen = QGuiApplication::screenAt(mouse);
    if (!screen) screen = QGuiApplication::primaryScreen();
    Rect visible = kFallbackScreen;
    if (screen) {
      const QRect g = screen->availableGeometry();
      visible = {double(g.x()), double(g.y()), double(g.width()), double(g.height())};
    }
    return vt::popover::place(contentHeight(rows), visible, mouse.x(), mouse.y());
  }
  static void place(QWidget* panel, const Placement& pl) {
    panel->setFixedSize(static_cast<int>(kWidth), static_cast<int>(std::round(pl.frame.h)));
    panel->move(static_cast<int>(std::round(pl.frame.x)), static_cast<int>(std::round(pl.frame.y)));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!panel_) return false;
    switch (event->type()) {
      case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
          hide();
          return true;  // consumed
        }
        break;
      case QEvent::MouseButtonPress: {
        auto* me = static_cast<QMouseEvent*>(event);
        auto* w = qobject_cast<QWidget*>(watched);
        auto* win = qobject_cast<QWindow*>(watched);
        const bool inPanel = (w && w->window() == panel_) || (win && win == panel_->windowHandle());
        if (!inPanel && (w || win) && (me->button() == Qt::LeftButton || me->button() == Qt::RightButton))
          hide();
        break;
      }
      case QEvent::WindowActivate:
        if (watched == panel_) wasActive_ = true;
        break;
      case QEvent::WindowDeactivate:
        // Focus went to another window (of this or another application): the panel closes.
        if (watched == panel_ && wasActive_) hide();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QPointer<QWidget> panel_;
  QPointer<PopoverView> view_;
  void* ctx_ = nullptr;
  QPoint mouse_;
  bool wasActive_ = false;
};

}  // namespace

void paintCard(QPainter& p, const std::vector<Row>& rows, int hoverIndex, QSizeF size, double scroll) {
  p.setPen(QPen(white(1.0, 0.14), 1));
  p.setBrush(white(0.16, 0.94));
  p.drawRoundedRect(QRectF(QPointF(0, 0), size).adjusted(1, 1, -1, -1), kCornerRadius, kCornerRadius);
  p.save();
  // Scrolled rows end at the margins, well inside the rounded corners.
  p.setClipRect(QRectF(0, kMargin, size.width(), size.height() - 2 * kMargin));
  p.translate(0, -scroll);
  const auto rects = rowRects(rows, size.width());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const QRectF r = qrect(rects[i]);
    if (r.bottom() < scroll || r.top() > scroll + size.height()) continue;
    const bool hovered = static_cast<int>(i) == hoverIndex && row.enabled && !row.rowID.empty();
    if (row.role == "separator") {
      p.setPen(QPen(white(1.0, 0.14), 1));
      const double midY = r.y() + r.height() / 2;
      p.drawLine(QPointF(r.x() + 12, midY), QPointF(r.x() + r.width() - 12, midY));
    } else if (row.role == "account") {
      paintAccount(p, row, r, hovered);
    } else {
      paintItem(p, row, r, hovered);
    }
  }
  p.restore();
}

QWidget* currentPanel() {
  auto* host = PopoverHost::get(false);
  return host ? host->panel() : nullptr;
}

QWidget* currentView() {
  auto* host = PopoverHost::get(false);
  return host ? host->view() : nullptr;
}

int paintCount() {
  auto* host = PopoverHost::get(false);
  return host && host->view() ? host->view()->paints : 0;
}

}  // namespace vt::popover

namespace {

// Work for the GUI thread goes through the status item's own queue (a lock of ours), so that the
// hand-over is visible to the thread checker; Qt's event queue serves where there is no such view.
// Every call for one context takes the same road: two queues would each keep their own order,
// not the order between them.
void postToGui(void* ctx, std::function<void()> job) {
  if (ctx) {
    auto* icon = static_cast<QObject*>(vt_tray_status_item(ctx));
    if (auto* view = icon ? qobject_cast<systray::QtTrayView*>(icon->parent()) : nullptr) {
      view->post(std::move(job));
      return;
    }
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (app) QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
}

}  // namespace

extern "C" void vt_tray_show_popover(void* ctx, const char* json) {
  // Copied before returning; the caller frees its text right after the call.
  std::string text = json ? json : "[]";
  postToGui(ctx, [ctx, text = std::move(text)] { vt::popover::PopoverHost::get(true)->show(ctx, text); });
}

extern "C" void vt_tray_update_popover(void* ctx, const char* json) {
  std::string text = json ? json : "[]";
  postToGui(ctx, [ctx, text = std::move(text)] { vt::popover::PopoverHost::get(true)->update(ctx, text); });
}

extern "C" void vt_tray_hide_popover(void* ctx) {
  postToGui(ctx, [] {
    if (auto* host = vt::popover::PopoverHost::get(false)) host->hide();
  });
}
