// The GUI-thread half of the Qt backend: mirrors the model's changes into the status item and
// its menus, and reports the user's clicks back. Lives on the GUI thread and is only touched there,
// except for its queue, through which other threads hand it work.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>
#include <unordered_map>
#include <vector>

#include "systray/qt/gui_queue.h"
#include "systray/tray.h"

class QAction;
class QMenu;

namespace systray {

class QtTrayView : public QObject {
  Q_OBJECT

 public:
  QtTrayView();
  ~QtTrayView() override;

  void setEvents(Backend::Events events) { events_ = std::move(events); }
  void apply(const Change& change);
  // Changes that the screen shows together. Entries that go (removed, or hidden at the end) go
  // after those that come: Qt closes an open menu the moment it has no shown entry, even if
  // entries come back within the same job.
  void applyAll(const std::vector<Change>& changes);
  // Makes the status item visible, with a stand-in image until the program sets one.
  void showStatusItem();
  void hideStatusItem();

  // Any thread: runs job on the GUI thread, in the order posted.
  void post(std::function<void()> job) { queue_->post(std::move(job)); }
  // GUI thread: runs what has been posted so far.
  void runPosted() { queue_->drain(); }

  QSystemTrayIcon* trayIcon() const { return icon_; }
  QMenu* menu() const { return menu_.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Entry {
    QAction* action = nullptr;
    QMenu* owner = nullptr;    // the menu the action sits in
    QMenu* submenu = nullptr;  // once it has nested items
    uint64_t parent = 0;
    std::vector<uint64_t> children;
    QByteArray png;
    bool templateIcon = false;
    bool checkable = false;
    bool checked = false;
  };

  void add(const Change& c);
  void remove(uint64_t id);
  void activated(QSystemTrayIcon::ActivationReason reason);
  void triggered(uint64_t id);
  QMenu* submenuOf(Entry& parent);
  void refreshItemIcon(Entry& e);
  void refreshTrayIcon();
  void retintAll();

  GuiQueue* queue_;  // a child of this view
  Backend::Events events_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_ = nullptr;
  std::unordered_map<uint64_t, Entry> entries_;
  // Icons made so far, by image, look and tint (see refreshItemIcon).
  struct SharedIcon {
    QByteArray png;
    QIcon icon;
  };
  static constexpr qsizetype kIconCacheMax = 256;
  QHash<QByteArray, SharedIcon> icons_;
  QByteArray trayPng_;
  bool trayTemplate_ = false;
};

}  // namespace systray
