#include "systray/qt/qt_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "systray/qt/qt_tray_view.h"

namespace systray {
namespace {

// Write end of the self-pipe of the running loop; the signal handler may touch nothing else.
std::atomic<int> signalPipeWrite{-1};

void onTerminationSignal(int sig) {
  int saved = errno;
  int fd = signalPipeWrite.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    ssize_t n = ::write(fd, &b, 1);
    (void)n;  // a full pipe already holds a pending wake-up
  }
  errno = saved;
}

// Turns SIGTERM, SIGINT and SIGHUP into an event on the GUI thread while the loop runs: the
// operating system ending the application.
class TerminationWatch {
 public:
  explicit TerminationWatch(std::function<void()> onSignal) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    signalPipeWrite.store(fds_[1]);
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, onSignal = std::move(onSignal)] {
      char buf[64];
      while (::read(fds_[0], buf, sizeof buf) > 0) {
      }
      onSignal();
    });
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &previous_[i]);
  }

  ~TerminationWatch() {
    if (fds_[0] < 0) return;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    signalPipeWrite.store(-1);
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};
  int fds_[2];
  std::array<struct sigaction, 3> previous_{};
  std::unique_ptr<QSocketNotifier> notifier_;
};

class QtBackend : public Backend {
 public:
  QtBackend(int& argc, char** argv, ReadyThread readyThread) : readyThread_(std::move(readyThread)) {
    if (!QCoreApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
    view_ = std::make_unique<QtTrayView>();
  }

  ~QtBackend() override {
    if (ready_.joinable()) ready_.join();
    view_.reset();
    app_.reset();
  }

  void attach(Events events) override {
    QtTrayView* view = view_.get();
    view->post([view, events = std::move(events)]() mutable { view->setEvents(std::move(events)); });
  }

  void apply(const Change& change) override {
    QtTrayView* view = view_.get();
    view->post([view, change] { view->apply(change); });
  }

  // One job: the loop answers nobody (a screen reader, a click) between two of these changes.
  void applyAll(const std::vector<Change>& changes) override {
    QtTrayView* view = view_.get();
    view->post([view, changes] { view->applyAll(changes); });
  }

  void run(std::function<void()> ready, std::function<void()> exit) override {
    // A tray has no window to close; a menu closing is no reason to end the application.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // Everything the program set up before the loop, so the item appears complete.
    view_->runPosted();
    if (quitRequested_) return;

    bool exitCalled = false;
    TerminationWatch watch([&] {
      if (!exitCalled) {
        exitCalled = true;
        quitRequested_ = true;
        if (exit) exit();
      }
      QCoreApplication::exit(0);
    });
    view_->showStatusItem();
    if (ready_.joinable()) ready_.join();  // an earlier run's
    readyRefused_ = 0;
    QObject readyRetries;  // a try still pending when the loop ends goes with it
    if (ready) startReady(std::move(ready), &readyRetries);
    // A quit() that came after the check above has posted its exit into this loop.
    QCoreApplication::exec();
    // Neither quit() nor a signal: Qt ended the loop itself, as it does when the session manager
    // ends the session. That too is the system ending the application.
    if (!quitRequested_ && !exitCalled) {
      exitCalled = true;
      if (exit) exit();
    }
    view_->hideStatusItem();
  }

  void quit() override {
    quitRequested_ = true;
    view_->post([] { QCoreApplication::exit(0); });
  }

  void* nativeStatusItem() const override { return view_->trayIcon(); }

  QtTrayView* view() const { return view_.get(); }

 private:
  // GUI thread. A refused start is tried again from the loop, which never waits for it.
  void startReady(std::function<void()> ready, QObject* retries) {
    if (detail::startReadyThread(readyThread_, ready, ready_, readyRefused_)) return;
    QTimer::singleShot(readyThread_.retryAfter, retries, [this, ready = std::move(ready), retries]() mutable {
      if (!quitRequested_) startReady(std::move(ready), retries);
    });
  }

  std::unique_ptr<QApplication> app_;  // only when the factory made it
  std::unique_ptr<QtTrayView> view_;
  std::atomic<bool> quitRequested_{false};
  const ReadyThread readyThread_;
  std::thread ready_;
  int readyRefused_ = 0;  // GUI thread
};

}  // namespace

std::unique_ptr<Backend> makeQtBackend(int& argc, char** argv, ReadyThread readyThread) {
  return std::make_unique<QtBackend>(argc, argv, std::move(readyThread));
}

QSystemTrayIcon* qtTrayIcon(Backend& backend) {
  auto* qt = dynamic_cast<QtBackend*>(&backend);
  return qt ? qt->view()->trayIcon() : nullptr;
}

QMenu* qtMenu(Backend& backend) {
  auto* qt = dynamic_cast<QtBackend*>(&backend);
  return qt ? qt->view()->menu() : nullptr;
}

}  // namespace systray
