#include "systray/qt/gui_queue.h"

#include <QMetaObject>

namespace systray {

void GuiQueue::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  if (wakePosted_) return;
  wakePosted_ = true;
  // By name, not with a functor: a functor would be an object made here and read on the GUI
  // thread after passing through Qt's event queue, which the thread checker cannot see order.
  QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
}

void GuiQueue::drain() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(mu_);
    wakePosted_ = false;
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();
}

}  // namespace systray
