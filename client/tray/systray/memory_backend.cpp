// The in-memory backend: no GUI at all. The Tray's own model is the state tests read; this only
// plays the event loop (ready on a thread of its own, block until quit).
#include <condition_variable>
#include <mutex>
#include <thread>

#include "systray/tray.h"

namespace systray {
namespace {

class MemoryBackend : public Backend {
 public:
  explicit MemoryBackend(ReadyThread readyThread) : readyThread_(std::move(readyThread)) {}
  ~MemoryBackend() override {
    if (ready_.joinable()) ready_.join();
  }

  void apply(const Change&) override {}

  void run(std::function<void()> ready, std::function<void()> exit) override {
    std::unique_lock lk(mu_);
    if (ended_) return;
    if (ready) {
      int refused = 0;
      while (!detail::startReadyThread(readyThread_, ready, ready_, refused))
        if (cv_.wait_for(lk, readyThread_.retryAfter, [&] { return ended_; })) break;
    }
    cv_.wait(lk, [&] { return ended_; });
    bool callExit = systemExit_;
    lk.unlock();
    if (callExit && exit) exit();
  }

  void quit() override {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  bool simulateSystemExit() override {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    ended_ = true;
    systemExit_ = true;
    cv_.notify_all();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool systemExit_ = false;
  const ReadyThread readyThread_;
  std::thread ready_;
};

}  // namespace

std::unique_ptr<Backend> makeMemoryBackend(ReadyThread readyThread) {
  return std::make_unique<MemoryBackend>(std::move(readyThread));
}

}  // namespace systray
