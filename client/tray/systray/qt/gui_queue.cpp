#include "systray/qt/gui_queue.h"

#include <QMetaObject>

namespace systray {

void GuiQueue::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  if (wakePosted_) return;
  wakePosted_ = true;
  // A functor, not the method's name: no look-up of the name on every post.
  QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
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
