// A real status item: an X server (Xvfb) with a tray host (trayer), the backend on Qt's xcb
// platform, a right click on the docked icon and a left click on a menu item.
//
// One process holds one QApplication, and this program's other tests use the offscreen platform,
// so the test starts the servers and then runs itself again, filtered to this test, as a child
// on the xcb platform (VT_TRAY_HOST_CHILD set).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "systray/qt/gui_queue.h"
#include "systray/qt/qt_backend.h"

extern char** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kChildFlag = "VT_TRAY_HOST_CHILD";

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Starts a program with the current environment plus overrides; -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& envOverrides,
            bool quiet = true) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool overridden = false;
    for (auto& o : envOverrides)
      if (kv.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) overridden = true;
    if (!overridden) env.push_back(kv);
  }
  env.insert(env.end(), envOverrides.begin(), envOverrides.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits for pid up to timeout; kills it when it overstays. Returns the wait status, or -1.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int status = 0;
  while (Clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

struct Process {
  pid_t pid = -1;
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      if (waitFor(pid, 3s) < 0) ADD_FAILURE() << "process " << pid << " had to be killed";
    }
  }
};

// Xvfb picks a free display itself and writes its number to the descriptor given.
std::string startXvfb(Process& xvfb, const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {program.c_str(), "-displayfd", "3",   "-screen", "0",
                        "1024x768x24",   "-nolisten",  "tcp", nullptr};
  int rc = posix_spawn(&xvfb.pid, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    xvfb.pid = -1;
    ::close(fds[0]);
    return {};
  }
  std::string number;
  auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline && (number.empty() || number.back() != '\n')) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.empty() || number.back() != '\n') return {};
  number.pop_back();
  return ":" + number;
}

// Runs fn on the GUI thread and hands back its result; called from the ready thread. Gives up
// (default result) when the loop does not get to it, so the ready thread never hangs.
template <class Fn>
auto onGui(systray::GuiQueue& gui, Fn fn) {
  using R = decltype(fn());
  auto result = std::make_shared<std::promise<R>>();
  std::future<R> f = result->get_future();
  gui.post([result, fn] { result->set_value(fn()); });
  if (f.wait_for(10s) != std::future_status::ready) return R{};
  return f.get();
}

bool xdotool(const std::string& program, const QPoint& at, int button) {
  pid_t pid = spawn(
      {program, "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", std::to_string(button)},
      {});
  if (pid < 0) return false;
  int status = waitFor(pid, 10s);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The child: the status item on the X server that the parent started.
void runOnTrayHost() {
  static int argc = 1;
  static char arg0[] = "tray_host";
  static char* argv[] = {arg0, nullptr};
  auto backend = systray::makeQtBackend(argc, argv);
  QSystemTrayIcon* icon = systray::qtTrayIcon(*backend);
  QMenu* menu = systray::qtMenu(*backend);
  systray::GuiQueue gui;  // the ready side's way onto the GUI thread
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");

  // trayer claims the tray selection shortly after it starts.
  auto deadline = Clock::now() + 15s;
  while (!QSystemTrayIcon::isSystemTrayAvailable() && Clock::now() < deadline) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

  systray::Tray tray(std::move(backend));
  tray.setTooltip("Vantor Agent");
  systray::Item first = tray.addMenuItem("Status: OK", "");
  first.disable();
  systray::Item open = tray.addMenuItem("Open Dashboard", "");

  const std::string xdo = findProgram("xdotool");
  std::atomic<bool> docked{false}, menuShown{false}, itemClicked{false}, finished{false};
  std::string failure;

  auto waitUntil = [&](auto fn, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (onGui(gui, fn)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  // The icon's place once it has stayed put for a moment.
  auto stableGeometry = [&] {
    QRect last = onGui(gui, [&] { return icon->geometry(); });
    for (int same = 0, n = 0; same < 4 && n < 60; ++n) {
      std::this_thread::sleep_for(50ms);
      QRect now = onGui(gui, [&] { return icon->geometry(); });
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  };

  // Whatever happens on the ready side, the loop ends in bounded time.
  std::thread watchdog([&] {
    auto end = Clock::now() + 60s;
    while (!finished && Clock::now() < end) std::this_thread::sleep_for(50ms);
    tray.quit();
  });

  tray.run(
      [&] {
        docked = waitUntil([&] { return icon->isVisible() && !icon->geometry().isEmpty(); }, 15s);
        if (!docked) {
          failure = "the status item never docked into the tray host";
        } else if (!xdo.empty()) {
          // A real right click on the docked icon. The host may still move the icon while it
          // lays itself out, so a click that found no icon is tried again where it is now.
          for (int attempt = 0; attempt < 4 && !menuShown; ++attempt) {
            QRect where = stableGeometry();
            if (!xdotool(xdo, where.center(), 3)) failure = "xdotool failed";
            menuShown = waitUntil([&] { return menu->isVisible(); }, 3s);
            if (!menuShown)
              failure = "no menu after a right click at " + std::to_string(where.center().x()) + "," +
                        std::to_string(where.center().y());
          }
          if (menuShown) {
            // A real left click on a menu item reaches the waiting listener.
            auto listener = std::async(std::launch::async, [&] { return open.waitClick(30s); });
            while (tray.listenerCount(open.id()) == 0) std::this_thread::yield();
            for (int attempt = 0; attempt < 3 && !itemClicked; ++attempt) {
              QPoint at = onGui(gui, [&] {
                QAction* a = menu->actions().value(1);
                return a && menu->isVisible() ? menu->mapToGlobal(menu->actionGeometry(a).center())
                                              : QPoint();
              });
              if (at.isNull()) break;
              xdotool(xdo, at, 1);
              if (listener.wait_for(3s) == std::future_status::ready) {
                itemClicked = listener.get() == systray::WaitStatus::Clicked;
                break;
              }
            }
            if (!itemClicked) failure = "the click on the menu item did not arrive";
          }
        } else {
          onGui(gui, [&] {
            menu->popup(icon->geometry().center());
            return true;
          });
          menuShown = waitUntil([&] { return menu->isVisible(); }, 10s);
          itemClicked = true;  // nothing to click with
        }
        finished = true;
        tray.quit();
      },
      nullptr);
  watchdog.join();

  EXPECT_TRUE(docked) << failure;
  EXPECT_TRUE(menuShown) << failure;
  EXPECT_TRUE(itemClicked) << failure;
}

TEST(TrayHost, ShowsStatusItemAndOpensItsMenu) {
  if (std::getenv(kChildFlag)) {
    runOnTrayHost();
    return;
  }
  const std::string xvfbProgram = findProgram("Xvfb"), trayerProgram = findProgram("trayer");
  if (xvfbProgram.empty() || trayerProgram.empty()) GTEST_SKIP() << "needs Xvfb and trayer";

  Process xvfb, trayer;
  const std::string display = startXvfb(xvfb, xvfbProgram);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  trayer.pid = spawn({trayerProgram, "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width",
                      "200", "--height", "32", "--SetDockType", "true", "--transparent", "false"},
                     {"DISPLAY=" + display});
  ASSERT_GT(trayer.pid, 0) << "trayer did not start";

  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  pid_t child = spawn({self, "--gtest_filter=TrayHost.ShowsStatusItemAndOpensItsMenu"},
                      {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", std::string(kChildFlag) + "=1"}, false);
  ASSERT_GT(child, 0);
  int status = waitFor(child, 90s);
  ASSERT_GE(status, 0) << "the tray host test timed out";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the tray host test failed (output above)";
}

}  // namespace
