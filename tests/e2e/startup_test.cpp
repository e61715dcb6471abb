// The real vt-tray binary on Qt's offscreen platform: version flag, single instance, the per-user
// files, termination by signal and the take-over of a duplicate. Each tray runs with a private
// HOME and install directory and a stand-in "pgrep" first on PATH, so that no tray started here
// takes over a tray of another test (or of anyone else).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log.h"
#include "e2e/harness.h"
#include "services/tray_lock.h"
#include "support/fakes.h"
#include "support/files.h"

namespace vt {
namespace {

using test::exists;
using test::slurp;

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string trayBinary = VT_BINARY_DIR "/vt-tray";

using e2e::Harness;

// Waits (really, up to 20 s) until the file holds text.
bool waitForText(const std::string& path, const std::string& text) {
  return Harness::waitFor([&] { return slurp(path).find(text) != std::string::npos; });
}

// True once the process has a handler of its own for sig (the kernel's list of caught signals).
bool catches(pid_t pid, int sig) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
  }
  return false;
}

// A private world for trays: home, install directory and a bin folder with the stand-in pgrep,
// which lists the pids written to pgrep.out (and finds nothing when there is none).
struct World {
  World() {
    const std::string pgrep = bin.write("pgrep",
                                        "#!/bin/sh\n"
                                        "f=\"$(dirname \"$0\")/pgrep.out\"\n"
                                        "[ -s \"$f\" ] || exit 1\n"
                                        "cat \"$f\"\n");
    ::chmod(pgrep.c_str(), 0755);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path()},
            {"VT_INSTALL_DIR", install.path()},
            {"PATH", bin.path() + ":/usr/bin:/bin"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_RUNTIME_DIR", runtime.path()},
            {"TMPDIR", install.path()}};
  }
  void takeOver(const std::vector<pid_t>& pids) const {
    std::string out;
    for (pid_t p : pids) out += std::to_string(p) + "\n";
    bin.write("pgrep.out", out);
  }
  std::string stateFile(const std::string& name) const { return home.path() + "/.vt-agent/" + name; }

  test::TempDir home, install, bin, runtime, output;
};

// One run of vt-tray with its standard output and error in files.
struct TrayRun {
  TrayRun(const World& w, std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
    static int counter = 0;
    const std::string tag = std::to_string(++counter);
    outPath = w.output.file("out" + tag);
    errPath = w.output.file("err" + tag);
    ::chmod(w.runtime.path().c_str(), 0700);

    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{trayBinary};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = ::posix_spawn(&pid, trayBinary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start " << trayBinary;
    if (rc != 0) pid = -1;
  }
  ~TrayRun() {
    if (pid > 0 && !done) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Waits (really, up to 20 s) for the process to end; its wait status, or -1 when it did not.
  int wait() {
    Harness::waitFor([&] { return done || (done = ::waitpid(pid, &status, WNOHANG) == pid); });
    return done ? status : -1;
  }
  bool running() { return !done && ::waitpid(pid, &status, WNOHANG) == 0; }
  std::string out() const { return slurp(outPath); }
  std::string err() const { return slurp(errPath); }

  pid_t pid = -1;
  int status = 0;
  bool done = false;
  std::string outPath, errPath;
};

bool exitedZero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Waits until the tray runs its loop: the line logged just before it, then the loop's handler for
// the termination request, which the loop installs as it starts.
bool waitUntilRunning(const TrayRun& run, const std::string& logPath) {
  return waitForText(logPath, "macOS AppKit automatic termination disabled\n") &&
         Harness::waitFor([&] { return catches(run.pid, SIGTERM); });
}

TEST(StartupE2E, VersionFlag) {
  World w;
  for (const char* flag : {"--version", "-version", "-v"}) {
    TrayRun run(w, w.env(), {flag});
    EXPECT_TRUE(exitedZero(run.wait())) << flag;
    EXPECT_EQ(run.out(), "1.18.37\n") << flag;
  }
  EXPECT_FALSE(exists(w.stateFile("tray.lock")));
}

TEST(StartupE2E, SingleInstanceAndTermination) {
  World w;
  TrayRun first(w, w.env());
  ASSERT_TRUE(waitUntilRunning(first, w.stateFile("tray.log"))) << first.err();
  EXPECT_THAT(slurp(w.stateFile("tray.log")),
              HasSubstr(strf(" Vantor Tray v1.18.37 starting (pid=%d, log=%s)\n", first.pid,
                             w.stateFile("tray.log").c_str())));
  EXPECT_EQ(parseTrayLockFile(slurp(w.stateFile("tray.lock"))).pid, first.pid);
  struct stat st {};
  ASSERT_EQ(::stat((w.home.path() + "/.vt-agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  TrayRun second(w, w.env());
  EXPECT_TRUE(exitedZero(second.wait()));
  EXPECT_EQ(second.out(), "Another tray instance is already running.\n");
  EXPECT_TRUE(first.running()) << "the running tray is untouched";
  EXPECT_EQ(parseTrayLockFile(slurp(w.stateFile("tray.lock"))).pid, first.pid);

  // Termination by the system: "Tray exiting" is the last line and the lock file stays behind.
  ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
  EXPECT_TRUE(exitedZero(first.wait())) << first.err();
  const std::string log = slurp(w.stateFile("tray.log"));
  EXPECT_TRUE(log.size() >= 13 && log.compare(log.size() - 13, 13, "Tray exiting\n") == 0) << log;
  EXPECT_EQ(parseTrayLockFile(slurp(w.stateFile("tray.lock"))).pid, first.pid);

  // The next start treats the leftover file as stale and runs.
  TrayRun third(w, w.env());
  ASSERT_TRUE(waitForText(w.stateFile("tray.lock"), strf("pid=%d\n", third.pid))) << third.err();
  EXPECT_THAT(third.err(), HasSubstr(strf("stale tray lock at %s (pid=%d started_at=",
                                          w.stateFile("tray.lock").c_str(), first.pid)));
  ASSERT_TRUE(waitUntilRunning(third, w.stateFile("tray.log")));
  ::kill(third.pid, SIGTERM);
  EXPECT_TRUE(exitedZero(third.wait()));
}

TEST(StartupE2E, WithoutHomeFilesGoToInstallDir) {
  World w;
  auto env = w.env();
  env["HOME"] = "";
  TrayRun first(w, env);
  const std::string logPath = w.install.path() + "/logs/tray.log";
  ASSERT_TRUE(waitUntilRunning(first, logPath)) << first.err();
  EXPECT_EQ(parseTrayLockFile(slurp(w.install.path() + "/tray.lock")).pid, first.pid);
  EXPECT_FALSE(exists(w.home.path() + "/.vt-agent"));

  TrayRun second(w, env);
  EXPECT_TRUE(exitedZero(second.wait()));
  EXPECT_EQ(second.out(), "Another tray instance is already running.\n");

  ::kill(first.pid, SIGTERM);
  EXPECT_TRUE(exitedZero(first.wait()));
  EXPECT_THAT(slurp(logPath), HasSubstr("Tray exiting\n"));
}

TEST(StartupE2E, NewStartTakesOverADuplicate) {
  // Two trays with different homes hold different locks; the second start stops the first.
  World a, b;
  TrayRun old(a, a.env());
  ASSERT_TRUE(waitUntilRunning(old, a.stateFile("tray.log"))) << old.err();
  // The take-over gives a tray 750 ms to end on its own. Under a thread checker on a busy
  // machine, a tray still in its ready sequence can need longer than that to answer, and is
  // then killed; this test is about a tray that has settled, so it waits for its watchdog task.
  ASSERT_TRUE(waitForText(a.stateFile("tray.log"), "tray watchdog disabled")) << old.err();

  b.takeOver({old.pid});
  TrayRun fresh(b, b.env());
  EXPECT_TRUE(exitedZero(old.wait())) << "stopped by the termination request";
  ASSERT_TRUE(waitForText(b.stateFile("tray.log"), "Vantor Tray v1.18.37 starting"));
  EXPECT_THAT(fresh.err(),
              HasSubstr(strf("single-instance: stopped duplicate vt-tray process(es): [%d]\n", old.pid)));
  EXPECT_THAT(slurp(a.stateFile("tray.log")), HasSubstr("Tray exiting\n"));

  ASSERT_TRUE(waitUntilRunning(fresh, b.stateFile("tray.log")));
  ::kill(fresh.pid, SIGTERM);
  EXPECT_TRUE(exitedZero(fresh.wait()));
}

TEST(StartupE2E, LockDirectoryProblemIsNotAnotherInstance) {
  World w;
  auto env = w.env();
  env["HOME"] = w.home.write("not-a-dir", "x");
  TrayRun run(w, env);
  int status = run.wait();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(run.out(), "");
  EXPECT_THAT(run.err(), HasSubstr("cannot take the tray lock: "));
}

}  // namespace
}  // namespace vt
