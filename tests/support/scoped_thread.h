// A thread that a test starts, joined on every way out of the case: a failed assertion returns
// from the case, and a std::thread still joinable there would end the whole program.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace vt::test {

class ScopedThread {
 public:
  // Runs work on a thread of its own. end runs on a way out that has not joined it, before the
  // join, and must make the work end: quit the tray, open a gate, stop the context.
  explicit ScopedThread(std::function<void()> work, std::function<void()> end = {})
      : end_(std::move(end)), thread_(std::move(work)) {}
  ~ScopedThread() {
    if (!thread_.joinable()) return;
    if (end_) end_();
    thread_.join();
  }
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;

  // The case's own join, once it has made the work end.
  void join() { thread_.join(); }

 private:
  std::function<void()> end_;
  std::thread thread_;
};

}  // namespace vt::test
