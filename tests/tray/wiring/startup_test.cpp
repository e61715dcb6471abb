#include "wiring/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/fileutil.h"
#include "base/log.h"
#include "features/about/about.h"
#include "services/tray_lock.h"
#include "support/bridge/native_bridge_fake.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "support/scoped_thread.h"
#include "wiring/ready.h"

namespace vt {
namespace {

using test::CapturedLog;
using test::eventually;
using test::exists;
using test::modeOf;
using test::slurp;

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Startup, InstallDirRule) {
  test::TempDir root;
  root.write("file/opt/vantor/status.json", "{}");
  std::filesystem::create_directories(root.path() + "/dir/opt/vantor/status.json");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string probeRoot;
    std::string want;
  };
  const Case cases[] = {
      {"variable used as is",
       {{"VT_INSTALL_DIR", " /no/such/dir/ "}},
       root.path() + "/file",
       " /no/such/dir/ "},
      {"empty variable ignored", {{"VT_INSTALL_DIR", ""}}, root.path() + "/file", "/opt/vantor"},
      {"status file present", {}, root.path() + "/file", "/opt/vantor"},
      {"status.json is a directory", {}, root.path() + "/dir", "/opt/qmr"},
      {"no agent files", {}, root.path() + "/none", "/opt/qmr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseInstallDir(Env::fromMap(c.env), c.probeRoot), c.want);
  }
}

TEST(Startup, PathsWithHome) {
  test::TempDir home, install;
  Paths p = startupPaths(Env::fromMap({{"HOME", home.path()}, {"VT_INSTALL_DIR", install.path() + "/"}}));
  EXPECT_EQ(p.installDir, install.path() + "/");
  EXPECT_EQ(p.configPath, install.path() + "/config.json");
  EXPECT_EQ(p.statusPath, install.path() + "/status.json");
  EXPECT_EQ(p.menuPath, install.path() + "/menu.json");
  EXPECT_EQ(p.trayConfigPath, install.path() + "/tray_config.json");
  EXPECT_EQ(p.backupProgressPath, install.path() + "/backup_progress.json");
  EXPECT_EQ(p.netbirdStatusPath, install.path() + "/netbird_status.json");
  EXPECT_EQ(p.cloudDriveStatusPath, install.path() + "/clouddrive_status.json");
  EXPECT_EQ(p.roamingStatusPath, install.path() + "/roaming_status.json");
  EXPECT_EQ(p.pwExpiryPath, install.path() + "/pw_expiry.json");
  EXPECT_EQ(p.home, home.path());
  EXPECT_EQ(p.userStateDir, home.path() + "/.vt-agent");
  EXPECT_EQ(p.rebootDeferralPendingPath, home.path() + "/.vt-agent/reboot_deferral_pending.json");
  EXPECT_EQ(p.trayLogPath, home.path() + "/.vt-agent/tray.log");
  EXPECT_EQ(p.lockPath, home.path() + "/.vt-agent/tray.lock");
  EXPECT_EQ(modeOf(p.userStateDir), 0700u);
}

TEST(Startup, ExistingStateDirKeepsItsMode) {
  test::TempDir home;
  ASSERT_EQ(::mkdir((home.path() + "/.vt-agent").c_str(), 0755), 0);
  ::chmod((home.path() + "/.vt-agent").c_str(), 0755);
  startupPaths(Env::fromMap({{"HOME", home.path()}, {"VT_INSTALL_DIR", "/x"}}));
  EXPECT_EQ(modeOf(home.path() + "/.vt-agent"), 0755u);
}

TEST(Startup, PathsWithoutHome) {
  Paths p = startupPaths(Env::fromMap({{"HOME", ""}, {"VT_INSTALL_DIR", "/srv/agent"}}));
  EXPECT_EQ(p.home, "");
  EXPECT_EQ(p.userStateDir, "");
  EXPECT_EQ(p.trayLogPath, "/srv/agent/logs/tray.log");
  EXPECT_EQ(p.rebootDeferralPendingPath, "/srv/agent/reboot_deferral_pending.json");
  EXPECT_EQ(p.lockPath, "/srv/agent/tray.lock");
  EXPECT_EQ(trayLockPath(Env::fromMap({}), "/srv/agent"), "/srv/agent/tray.lock");
}

// One tray start with an in-memory tray, a private HOME and install directory.
struct Start {
  explicit Start(std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home.path());
    env.emplace("VT_INSTALL_DIR", install.path());
    parts.env = Env::fromMap(env);
    parts.clock = &clock;
    parts.runner = &runner;
    parts.http = &http;
    parts.makeBackend = [] { return systray::makeMemoryBackend(); };
    parts.out = [this](std::string_view s) { out.append(s); };
    parts.holdLifetime = [this] { ++held; };
    parts.ready = [this](App& app) {
      readyCalls++;
      onReadyCheck(app);
      app.tray.quit();
    };
    runner.setScript([](const CommandSpec&) { return test::RecordingRunner::failure(1); });
  }
  int run(std::vector<std::string> args) { return trayMain(args, parts); }

  test::TempDir home, install;
  FakeClock clock;
  test::RecordingRunner runner;
  CurlHttpClient http;
  TrayMainParts parts;
  std::string out;
  int held = 0;
  int readyCalls = 0;
  std::function<void(App&)> onReadyCheck = [](App&) {};
};

TEST(Startup, VersionFlagTable) {
  struct Case {
    std::vector<std::string> args;
    bool version;
  };
  const Case cases[] = {
      {{"--version"}, true}, {{"-version"}, true}, {{"-v"}, true},         {{"-v", "extra"}, true},
      {{}, false},           {{"-V"}, false},      {{"--Version"}, false}, {{"--version "}, false},
      {{"version"}, false},  {{"x", "-v"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    EXPECT_EQ(isVersionFlag(c.args), c.version);
    Start s;
    EXPECT_EQ(s.run(c.args), 0);
    if (c.version) {
      EXPECT_EQ(s.out, "1.18.37\n");
      EXPECT_TRUE(s.runner.calls().empty()) << "the version flag ends before the lock and the take-over";
      EXPECT_FALSE(s.parts.app);
    } else {
      EXPECT_EQ(s.out, "");
      EXPECT_EQ(s.runner.callsTo("pgrep").size(), 1u);
      EXPECT_TRUE(s.parts.app);
    }
  }
}

TEST(Startup, FullSequence) {
  Start s;
  const std::string lock = s.home.path() + "/.vt-agent/tray.lock";
  const std::string logPath = s.home.path() + "/.vt-agent/tray.log";
  std::string lockWhileRunning, logWhileRunning;
  s.onReadyCheck = [&](App& app) {
    lockWhileRunning = slurp(lock);
    logWhileRunning = slurp(logPath);
    EXPECT_EQ(app.trayStartedUnix, s.clock.nowUnix());
    EXPECT_EQ(app.watchdogOK.load(), 1);
    EXPECT_EQ(app.paths.trayLogPath, logPath);
  };
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(s.readyCalls, 1);
  EXPECT_EQ(s.held, 1);
  EXPECT_EQ(parseTrayLockFile(lockWhileRunning).pid, static_cast<int>(::getpid()));
  EXPECT_THAT(logWhileRunning, HasSubstr(strf(" Vantor Tray v1.18.37 starting (pid=%d, log=%s)\n",
                                              static_cast<int>(::getpid()), logPath.c_str())));
  EXPECT_FALSE(exists(lock)) << "quitting the loop deletes the lock file";

  // The log is closed and the logger is back on standard error.
  CapturedLog after;
  logLine("after the loop");
  EXPECT_THAT(slurp(logPath), Not(HasSubstr("after the loop")));
  EXPECT_THAT(after.text(), HasSubstr("after the loop"));
}

// The two server pollers start on the main thread, just before the tray loop, which must never
// wait: a start the system refuses there is kept, and the ready sequence starts it once allowed.
TEST(Startup, PollersTheSystemRefusedStartWithTheReadySequence) {
  // Declared before the start, so that they outlive it: the context starts its tasks through the
  // gate, and the ready task, which writes the other two, is joined only after the context has gone.
  test::ThreadGate threads;
  std::atomic<App*> readyApp{nullptr};  // the context, once the ready task runs
  std::atomic<bool> readyEnded{false};
  Start s;
  threads.refuse(true);
  s.parts.startThread = threads.starter();
  s.parts.endpoints = test::refusingAgent();
  auto backend = systray::makeMemoryBackend();
  systray::Backend& loop = *backend;
  s.parts.makeBackend = [&backend] { return std::move(backend); };
  s.parts.ready = [&](App& app) {
    readyApp = &app;
    onReady(app);
    readyEnded = true;
  };
  // On a way out before the join, the ready sequence stops waiting to try again and ends before
  // its context goes; then the loop ends.
  test::ScopedThread mainThread([&] { EXPECT_EQ(s.run({}), 0); },
                                [&] {
                                  if (App* app = readyApp.load()) {
                                    app->stop.requestStop();
                                    EXPECT_TRUE(eventually([&] { return readyEnded.load(); }));
                                  }
                                  loop.quit();
                                });

  ASSERT_TRUE(eventually([&] { return readyApp.load() != nullptr; })) << "the tray loop did not run";
  ASSERT_TRUE(s.clock.waitForSleepers(1));  // the ready sequence, waiting to try again
  EXPECT_EQ(threads.started(), 0);
  threads.refuse(false);
  s.clock.advance(s.parts.intervals.taskRetry);
  // The gate counts a start once its thread exists, and the thread may have parked on the clock
  // before that: the starts are counted once the sequence that makes them has ended.
  ASSERT_TRUE(eventually([&] { return readyEnded.load(); })) << "every loop has started";
  EXPECT_EQ(threads.started(), 12);
  // The ready sequence's six timed loops and the two pollers park on the clock.
  EXPECT_TRUE(s.clock.waitForSleepers(8)) << s.clock.sleepers();
  readyApp.load()->tray.quit();
  mainThread.join();
}

TEST(Startup, WithoutHomeLogAndLockGoToInstallDir) {
  Start s(std::map<std::string, std::string>{{"HOME", ""}});
  bool lockThere = false;
  s.onReadyCheck = [&](App&) { lockThere = exists(s.install.path() + "/tray.lock"); };
  EXPECT_EQ(s.run({}), 0);
  EXPECT_TRUE(lockThere);
  EXPECT_THAT(slurp(s.install.path() + "/logs/tray.log"), HasSubstr("Vantor Tray v1.18.37 starting"));
  EXPECT_FALSE(exists(s.home.path() + "/.vt-agent"));
}

TEST(Startup, SecondStartRefused) {
  Start s;
  TrayLockResult held = acquireTrayLock(s.home.path() + "/.vt-agent/tray.lock");
  ASSERT_TRUE(held.lock);
  const std::string content = slurp(held.lock->path());
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(s.out, "Another tray instance is already running.\n");
  EXPECT_TRUE(s.runner.calls().empty()) << "nobody is taken over";
  EXPECT_EQ(s.readyCalls, 0);
  EXPECT_EQ(slurp(held.lock->path()), content);
}

TEST(Startup, LockFileErrorIsReportedAsAFailedStart) {
  test::TempDir notAHome;
  const std::string homeFile = notAHome.write("home", "a file, not a directory");
  Start s(std::map<std::string, std::string>{{"HOME", homeFile}});
  CapturedLog log;
  EXPECT_EQ(s.run({}), 1);
  EXPECT_EQ(s.out, "");
  EXPECT_THAT(log.text(), HasSubstr("cannot take the tray lock: "));
  EXPECT_EQ(s.readyCalls, 0);
}

TEST(Startup, ExitCallbackAndLifetimeHoldLog) {
  test::TestApp t;
  CapturedLog log;
  vt_test_reset_native_bridge();
  holdTrayApplicationLifetime();
  EXPECT_EQ(vt_test_disable_automatic_termination_calls(), 1);
  onExit(*t.app);
  EXPECT_TRUE(t.app->exitBegun());
  EXPECT_FALSE(t.app->go([] {})) << "no task starts, and the refusal is not logged";
  logLine("a task still winding down");
  EXPECT_THAT(log.text(),
              ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} macOS AppKit automatic termination disabled\n"
                                      "[0-9/]{10} [0-9:]{8} Tray exiting\n"));
}

// A backend whose loop ends because the operating system terminates the application.
class TerminatedBackend final : public systray::Backend {
 public:
  void apply(const systray::Change&) override {}
  void run(std::function<void()>, std::function<void()> exit) override { exit(); }
  void quit() override {}
};

TEST(Startup, TerminationLeavesLockFileAndSkipsClosing) {
  Start s;
  s.parts.makeBackend = [] { return std::make_unique<TerminatedBackend>(); };
  s.parts.holdLifetime = nullptr;  // the real one, on the recording bridge
  EXPECT_EQ(s.run({}), 0);
  EXPECT_TRUE(s.parts.terminated);
  const std::string lock = s.home.path() + "/.vt-agent/tray.lock";
  EXPECT_EQ(parseTrayLockFile(slurp(lock)).pid, static_cast<int>(::getpid()));
  std::string log = slurp(s.home.path() + "/.vt-agent/tray.log");
  EXPECT_THAT(log, HasSubstr(" macOS AppKit automatic termination disabled\n"));
  // The last line, although the pollers that main starts may log their start after it.
  EXPECT_THAT(log, ::testing::EndsWith(" Tray exiting\n"));
  setLogSink(nullptr);
}

// The About page's temporary folder (made when there is no home) goes on both ways out of the
// loop, although main ends the process without letting the context go.
TEST(Startup, AboutFolderIsRemovedAtExit) {
  for (const bool terminated : {false, true}) {
    SCOPED_TRACE(terminated ? "terminated" : "quit");
    test::TempDir tmp;
    Start s(std::map<std::string, std::string>{{"HOME", ""}, {"TMPDIR", tmp.path()}});
    if (terminated) s.parts.makeBackend = [] { return std::make_unique<TerminatedBackend>(); };
    std::string folder;
    s.parts.ready = [&](App& app) {
      folder = aboutDir(app);
      app.tray.quit();
    };
    if (terminated) {
      // The loop ends before onReady: the folder is made from the exit callback instead.
      s.parts.exit = [&](App& app) { folder = aboutDir(app); };
    }
    EXPECT_EQ(s.run({}), 0);
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(dirName(folder), tmp.path());
    EXPECT_FALSE(exists(folder));
    setLogSink(nullptr);
  }
}

}  // namespace
}  // namespace vt
