#include "systray/qt/qt_tray_view.h"

#include <QAction>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QTextDocument>
#include <unordered_map>

namespace systray {
namespace {

QByteArray bytes(const std::vector<uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

// Invalid UTF-8 (a title cut by bytes) turns into replacement characters. A lone "&" would
// otherwise become a keyboard mnemonic and vanish from the title.
QString menuText(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))
      .replace('&', QStringLiteral("&&"));
}

// Tooltips come from the server and agent files; Qt renders anything that looks like HTML as
// rich text, so such text is shown as the plain text it is.
QString tooltipText(const std::string& utf8) {
  QString t = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  if (Qt::mightBeRichText(t)) t = Qt::convertFromPlainText(t, Qt::WhiteSpaceNormal);
  return t;
}

// A template image is a shape, not a picture: only its alpha counts, drawn in the text colour
// of the menu it sits in, so that it reads on light and dark menus alike.
QIcon makeIcon(const QByteArray& png, bool isTemplate, const QColor& tint) {
  if (png.isEmpty()) return {};
  QImage img;
  if (!img.loadFromData(png)) return {};
  if (isTemplate) {
    img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), tint);
  }
  return QIcon(QPixmap::fromImage(img));
}

QColor menuTint(const QWidget* w) { return w->palette().color(QPalette::Active, QPalette::WindowText); }

// Shown until the program sets its own image: QSystemTrayIcon does not show an empty icon.
QIcon standInIcon() {
  QPixmap pm(22, 22);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QGuiApplication::palette().color(QPalette::WindowText));
  p.drawEllipse(QRectF(3, 3, 16, 16));
  return QIcon(pm);
}

}  // namespace

QtTrayView::QtTrayView()
    : queue_(new GuiQueue(this)), menu_(std::make_unique<QMenu>()), icon_(new QSystemTrayIcon(this)) {
  menu_->setToolTipsVisible(true);
  menu_->installEventFilter(this);
  icon_->setContextMenu(menu_.get());
  connect(icon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason r) { activated(r); });
}

QtTrayView::~QtTrayView() {
  icon_->setContextMenu(nullptr);
  delete icon_;
  menu_.reset();  // takes its actions and submenus with it
}

void QtTrayView::showStatusItem() {
  if (icon_->icon().isNull()) icon_->setIcon(standInIcon());
  icon_->show();
}

void QtTrayView::hideStatusItem() { icon_->hide(); }

void QtTrayView::apply(const Change& c) {
  using K = Change::Kind;
  switch (c.kind) {
    case K::TrayIcon:
    case K::TrayTemplateIcon:
      trayPng_ = bytes(c.png);
      trayTemplate_ = c.kind == K::TrayTemplateIcon;
      refreshTrayIcon();
      return;
    case K::TrayTooltip:
      icon_->setToolTip(tooltipText(c.text));
      return;
    case K::Add:
      add(c);
      return;
    case K::Remove:
      remove(c.id);
      return;
    default:
      break;
  }
  auto it = entries_.find(c.id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  switch (c.kind) {
    case K::Title:
      e.action->setText(menuText(c.text));
      break;
    case K::Tooltip:
      e.action->setToolTip(tooltipText(c.text));
      break;
    case K::Icon:
    case K::TemplateIcon:
      e.png = bytes(c.png);
      e.templateIcon = c.kind == K::TemplateIcon;
      refreshItemIcon(e);
      break;
    case K::Enabled:
      e.action->setEnabled(c.flag);
      break;
    case K::Visible:
      e.action->setVisible(c.flag);
      break;
    case K::Checked:
      e.checked = c.flag;
      // A plain item can carry a check mark too; it needs to be checkable to show it.
      e.action->setCheckable(e.checkable || e.checked);
      e.action->setChecked(e.checked);
      break;
    default:
      break;
  }
}

void QtTrayView::applyAll(const std::vector<Change>& changes) {
  using K = Change::Kind;
  // The visibility each entry has once the whole batch is applied.
  std::unordered_map<uint64_t, bool> shownAtEnd;
  for (const Change& c : changes)
    if (c.kind == K::Visible) shownAtEnd[c.id] = c.flag;
  for (const Change& c : changes)
    if (c.kind != K::Visible && c.kind != K::Remove) apply(c);
  for (const Change& c : changes)
    if (c.kind == K::Visible && c.flag && shownAtEnd[c.id]) apply(c);
  for (const Change& c : changes)
    if ((c.kind == K::Visible && !c.flag && !shownAtEnd[c.id]) || c.kind == K::Remove) apply(c);
}

void QtTrayView::add(const Change& c) {
  QMenu* owner = menu_.get();
  if (c.parent != 0) {
    auto p = entries_.find(c.parent);
    if (p == entries_.end()) return;
    owner = submenuOf(p->second);
    p->second.children.push_back(c.id);
  }
  Entry e;
  e.owner = owner;
  e.parent = c.parent;
  e.checkable = c.flag;
  e.checked = c.flag2;
  e.action = new QAction(menuText(c.text), owner);
  e.action->setToolTip(tooltipText(c.text2));
  e.action->setCheckable(e.checkable || e.checked);
  e.action->setChecked(e.checked);
  const uint64_t id = c.id;
  connect(e.action, &QAction::triggered, this, [this, id] { triggered(id); });
  owner->addAction(e.action);
  entries_[id] = e;
}

QMenu* QtTrayView::submenuOf(Entry& parent) {
  if (!parent.submenu) {
    parent.submenu = new QMenu(parent.owner);
    parent.submenu->setToolTipsVisible(true);
    parent.action->setMenu(parent.submenu);
  }
  return parent.submenu;
}

void QtTrayView::remove(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry e = it->second;
  for (uint64_t child : e.children) remove(child);
  entries_.erase(it);
  if (auto p = entries_.find(e.parent); p != entries_.end()) {
    auto& siblings = p->second.children;
    std::erase(siblings, id);
    if (siblings.empty() && p->second.submenu) {
      // Without nested items the parent is a plain, clickable item again.
      p->second.action->setMenu(static_cast<QMenu*>(nullptr));
      p->second.submenu->deleteLater();
      p->second.submenu = nullptr;
    }
  }
  // Off the menu at once; the objects go once control is back in the loop, since Qt may still be
  // dispatching an event to them (a menu open on screen).
  e.owner->removeAction(e.action);
  e.action->deleteLater();
  if (e.submenu) e.submenu->deleteLater();
}

void QtTrayView::triggered(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // QAction flips its own check mark on a click; the mark changes only when the program says so.
  it->second.action->setChecked(it->second.checked);
  if (events_.click) events_.click(id);
}

void QtTrayView::activated(QSystemTrayIcon::ActivationReason reason) {
  // A right click (Context) opens the context menu by itself.
  if (reason != QSystemTrayIcon::Trigger) return;
  if (events_.leftClick && events_.leftClick()) return;
  menu_->popup(QCursor::pos());
}

void QtTrayView::refreshItemIcon(Entry& e) {
  if (e.png.isEmpty()) {
    e.action->setIcon(QIcon());
    return;
  }
  // The menus' rows show a few glyphs between them: each image, look and tint is made into an
  // icon once and shared (QIcon and QByteArray share their data), so a menu of thousands of rows
  // holds a few pictures rather than one each.
  const QColor tint = menuTint(e.owner);
  QByteArray key = e.png;
  key.append(e.templateIcon ? 'T' : 'C');
  if (e.templateIcon) key.append(QByteArray::number(tint.rgba()));
  auto it = icons_.find(key);
  if (it == icons_.end()) {
    // Photos come and go with the server's menu: a cache that has grown past what glyphs need
    // starts afresh rather than keeping every picture ever shown.
    if (icons_.size() >= kIconCacheMax) icons_.clear();
    it = icons_.insert(key, SharedIcon{e.png, makeIcon(e.png, e.templateIcon, tint)});
  }
  e.png = it->png;
  e.action->setIcon(it->icon);
}

void QtTrayView::refreshTrayIcon() {
  QIcon icon = makeIcon(trayPng_, trayTemplate_, QGuiApplication::palette().color(QPalette::WindowText));
  // An empty image would take the status item off the bar; keep the last one instead.
  if (!icon.isNull()) icon_->setIcon(icon);
}

void QtTrayView::retintAll() {
  icons_.clear();  // made for the old tint
  for (auto& [id, e] : entries_)
    if (e.templateIcon) refreshItemIcon(e);
  if (trayTemplate_) refreshTrayIcon();
}

bool QtTrayView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == menu_.get() &&
      (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
    retintAll();
  return QObject::eventFilter(watched, event);
}

}  // namespace systray
