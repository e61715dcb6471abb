/*
 * Checks that terminateOtherTrayInstances finds other trays with one `pgrep -x vt-tray` run, sends
 * SIGTERM, and after the grace period sends SIGKILL to any that are still alive. It also checks
 * that the function skips its own pid and unparseable lines, and that it logs nothing and does not
 * wait when there is nothing to stop. OwnPgrepRunner runs the real pgrep but passes on only the
 * pids of the children this test spawned. FakeTray starts each child under the name vt-tray and
 * blocks until the child reports that it is ready.
 */
#include "wiring/takeover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/log.h"
#include "support/fakes.h"
#include "support/log_capture.h"

// Handed to posix_spawn so that each child inherits this process's environment.
extern char** environ;

namespace vt {
namespace {

using test::CapturedLog;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Runs the real pgrep, but lets through only the processes this test started (plus the test's own
// pid and some junk), so that no tray of anyone else is ever signalled.
class OwnPgrepRunner final : public CommandRunner {
 public:
  explicit OwnPgrepRunner(std::set<int> own) : own_(std::move(own)) {}
  // Builds a shell command line with each argument in single quotes, runs it through popen and
  // reads all of its standard output. Only lines whose pid is in own_ are kept. The test's own
  // pid, junk and non-positive numbers are then appended, so the caller's filtering is exercised.
  CommandResult run(const CommandSpec& job) override {
    specs.push_back(job);
    CommandResult r;
    std::string cmd = job.program;
    for (const auto& a : job.args) cmd += " '" + a + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    // If popen fails, the result keeps its defaults, and started is only set on success.
    if (!p) return r;
    r.started = true;
    char buf[256];
    std::string out;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    // Gives -1 when pgrep did not exit normally, for example when a signal killed it.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r.exitCode != 0) r.error = "exit status " + std::to_string(r.exitCode);
    size_t pos = 0;
    while (pos < out.size()) {
      size_t nl = out.find('\n', pos);
      if (nl == std::string::npos) nl = out.size();
      // atoi gives 0 for lines that are not numeric, and 0 is never the pid of a spawned child, so
      // those lines are dropped.
      int pid = std::atoi(out.substr(pos, nl - pos).c_str());
      if (own_.count(pid)) {
        r.output += std::to_string(pid) + "\n";
        found.push_back(pid);
      }
      // Moving past the end also ends the loop when the last line has no trailing newline.
      pos = nl + 1;
    }
    r.output += std::to_string(::getpid()) + "\n junk\n0\n-7\n";
    return r;
  }
  std::string start(const CommandSpec&) override { return "not used"; }

  std::vector<CommandSpec> specs;
  std::vector<int> found;

 private:
  std::set<int> own_;
};

// A child process named "vt-tray" (a link to the sleeper helper), ready once it has written its byte.
struct FakeTray {
  // The child's standard output is the write end of the pipe, and argv[0] is the link, so pgrep -x
  // matches the name vt-tray. The parent closes its own write end before reading, so the read
  // fails instead of hanging if the child dies without writing.
  FakeTray(const std::string& link, bool ignoreTerm) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv{const_cast<char*>(link.c_str())};
    if (ignoreTerm) argv.push_back(const_cast<char*>("--ignore-term"));
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, link.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
  }
  // Kills and reaps any child that endSignal has not reaped, so no process outlives the test.
  ~FakeTray() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The signal that ended it (0 when it is still running after a short wait).
  int endSignal() {
    int status = 0;
    // Polls 200 times at 10 ms, about two seconds in all, and returns -1 when the child exited
    // normally.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      ::usleep(10'000);
    }
    return 0;
  }
  pid_t pid = -1;
  bool reaped = false;
};

TEST(Takeover, StopsOtherTraysPolitelyThenByForce) {
  test::TempDir dir;
  const std::string link = dir.file("vt-tray");
  ASSERT_EQ(::symlink(VT_BINARY_DIR "/tests/helpers/vt-test-sleeper", link.c_str()), 0);
  FakeTray polite(link, false);
  // With --ignore-term this child survives the 200 ms grace period, so only SIGKILL ends it.
  FakeTray stubborn(link, true);

  CapturedLog log;
  OwnPgrepRunner runner({polite.pid, stubborn.pid});
  std::vector<int> stopped = terminateOtherTrayInstances(runner, std::chrono::milliseconds(200));

  ASSERT_EQ(runner.specs.size(), 1u);
  EXPECT_EQ(runner.specs[0].program, "pgrep");
  EXPECT_THAT(runner.specs[0].args, ElementsAre("-x", "vt-tray"));
  ASSERT_THAT(runner.found, UnorderedElementsAreArray({polite.pid, stubborn.pid}))
      << "pgrep found the children by name";
  EXPECT_EQ(stopped, runner.found) << "own pid and junk are skipped; order as listed";

  EXPECT_EQ(polite.endSignal(), SIGTERM);
  EXPECT_EQ(stubborn.endSignal(), SIGKILL);
  EXPECT_THAT(log.text(), HasSubstr(strf("single-instance: stopped duplicate vt-tray process(es): [%d %d]\n",
                                         stopped[0], stopped[1])));
}

TEST(Takeover, NothingToStop) {
  struct Case {
    const char* name;
    CommandResult result;
  };
  // A result with only an error set models pgrep failing to start.
  CommandResult notStarted;
  notStarted.error = "executable file not found";
  const Case cases[] = {
      {"no match", test::RecordingRunner::failure(1)},
      {"pgrep missing", notStarted},
      {"only this process", test::RecordingRunner::success(std::to_string(::getpid()) + "\n")},
      {"nothing parseable", test::RecordingRunner::success("abc 0 -1\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    test::RecordingRunner runner;
    runner.setScript([&](const CommandSpec&) { return c.result; });
    // A grace this long would show as a hang if it were waited for.
    EXPECT_TRUE(terminateOtherTrayInstances(runner, std::chrono::hours(1)).empty());
    EXPECT_EQ(runner.callsTo("pgrep").size(), 1u);
    // An empty list must not produce the "stopped duplicate" log line.
    EXPECT_EQ(log.text(), "");
  }
}

}  // namespace
}  // namespace vt
