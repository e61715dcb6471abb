// Hands work from any thread to the thread that owns the queue (the GUI thread), run there in
// the order posted. The jobs wait under a lock of the project's own rather than inside Qt's
// event queue, so what crosses threads is ordered by a lock the thread checker sees; a burst of
// posts costs the GUI thread one wake-up.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

namespace systray {

class GuiQueue : public QObject {
  Q_OBJECT

 public:
  explicit GuiQueue(QObject* parent = nullptr) : QObject(parent) {}

  // Any thread. Jobs still queued when the queue goes away are dropped.
  void post(std::function<void()> job);
  // GUI thread: runs everything posted so far (the loop calls it after a post).
  Q_INVOKABLE void drain();

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool wakePosted_ = false;
};

}  // namespace systray
