/*
 * Runs real programs through ExecRunner and checks each CommandResult field: whether the program
 * started, its output (combined or split into output and errOutput), the error text, the exit
 * code, the signal, and the time-out and truncation flags. run() blocks until the program ends.
 * start() launches a program without waiting, and the runner must still reap it. The tests also
 * check a size cap on output, that the child inherits only the three standard descriptors, that a
 * time-out reaches the program's own children, and that one runner can serve several threads at
 * once. processEnded and openFdCount are helpers that inspect /proc and the descriptor table.
 */
#include "base/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/fakes.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// The script is handed to the shell as one argument after -c, so only sh interprets its syntax;
// the other cases pass their arguments verbatim.
CommandSpec sh(const std::string& script) { return {.program = "sh", .args = {"-c", script}}; }

TEST(ExecRunner, ResultsAndOutput) {
  std::string big(1 << 20, 'x');  // larger than a pipe buffer both ways
  // A newline every 97 bytes makes the input ordinary line text, so cat copies it through
  // unchanged.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  // A case with started false never ran, so its exitCode is -1, as it is for a program ended by a
  // signal; in the first case the default combined output puts stderr into output and leaves
  // errOutput empty.
  struct Case {
    const char* name;
    CommandSpec job;
    bool started;
    std::string output, errOutput, error;
    int exitCode;
  } cases[] = {
      {"exit status", sh("echo out; echo err >&2; exit 3"), true, "out\nerr\n", "", "exit status 3", 3},
      {"separate",
       {.program = "sh", .args = {"-c", "echo out; echo err >&2"}, .combineOutput = false},
       true,
       "out\n",
       "err\n",
       "",
       0},
      {"stdin", {.program = "cat", .input = "hello\nworld"}, true, "hello\nworld", "", "", 0},
      {"large stdin and stdout", {.program = "cat", .input = big}, true, big, "", "", 0},
      {"input not read", {.program = "true", .input = big}, true, "", "", "", 0},
      {"no input reads /dev/null", {.program = "cat"}, true, "", "", "", 0},
      {"arguments are not shell text",
       {.program = "echo", .args = {"$HOME; rm -rf x", "'a b'"}},
       true,
       "$HOME; rm -rf x 'a b'\n",
       "",
       "",
       0},
      {"extra env",
       {.program = "sh",
        .args = {"-c", "echo \"$VT_RUNNER_X $HOME\""},
        .env = {"VT_RUNNER_X=1", "HOME=/nowhere"}},
       true,
       "1 /nowhere\n",
       "",
       "",
       0},
      {"signal", sh("kill -TERM $$"), true, "", "", "signal: terminated", -1},
      {"not on PATH",
       {.program = "vt-no-such-program"},
       false,
       "",
       "",
       "exec: \"vt-no-such-program\": executable file not found in $PATH",
       -1},
      {"missing path",
       {.program = "/nonexistent/prog"},
       false,
       "",
       "",
       "fork/exec /nonexistent/prog: no such file or directory",
       -1},
  };
  // One runner serves every case in turn, so a run must not leave state that changes the next one.
  ExecRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = runner.run(c.job);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errOutput, c.errOutput);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_FALSE(r.timedOut);
    // A nonzero exit, a signal and a failed start each set error, so exit status 3 counts as not
    // ok.
    EXPECT_EQ(r.ok(), c.error.empty());
  }
}

TEST(ExecRunner, OutputBeyondTheCapIsReadAndDropped) {
  ExecRunner runner;
  // 8 MiB on each stream: far past the cap and past what a pipe holds, so a runner that stopped
  // reading at the cap would stall the program until its time-out.
  CommandSpec job{.program = "sh",
                  .args = {"-c", "head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2; echo done >&2"},
                  .timeout = 60s,
                  .combineOutput = false,
                  .maxOutput = 65536};
  // Stdout is all zeros, so its capped 65536 bytes can be compared exactly; stderr ends with
  // "done\n" after its zeros, so only its size is checked.
  CommandResult r = runner.run(job);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.output, std::string(65536, '\0'));
  EXPECT_EQ(r.errOutput.size(), 65536u);
  EXPECT_TRUE(r.outputTruncated);

  // The same job, still capped at 65536, now writes only 3 bytes per stream, so the truncation
  // flag must be clear again.
  job.args = {"-c", "printf abc; printf def >&2"};
  r = runner.run(job);
  EXPECT_EQ(r.output, "abc");
  EXPECT_EQ(r.errOutput, "def");
  EXPECT_FALSE(r.outputTruncated);
}

TEST(ExecRunner, ChildInheritsOnlyStandardStreams) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // $$ is the shell's pid, so ls lists the shell's descriptors and not its own; only 0, 1 and 2
  // may appear, so neither the leaked descriptor nor any runner pipe may reach the child.
  CommandResult r = ExecRunner().run(sh("ls /proc/$$/fd"));
  close(leaked);
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

// True once the process is gone or a zombie (no one may reap it inside a container).
bool processEnded(pid_t pid) {
  // Polls up to 500 times, 10 ms apart, about five seconds in all.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The state letter sits two bytes after the last ')', because the command name in parentheses
    // may itself contain ')'; the size check guards a short or empty line.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int openFdCount() {
  int n = 0;
  // A descriptor is open when F_GETFD succeeds, so the count covers 0 to 1023.
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST(ExecRunner, TimeoutKillsTheWholeGroup) {
  // Counted before the run so that any pipe the runner leaves open after a time-out raises the
  // count.
  int fdsBefore = openFdCount();
  // The grandchild prints its pid, then the shell waits far beyond the time-out.
  CommandSpec job = sh("sleep 60 & echo $!; wait");
  // 300 ms against a 60 s sleep, so only the time-out can end this run.
  job.timeout = 300ms;
  CommandResult r = ExecRunner().run(job);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.error, "signal: killed");
  EXPECT_EQ(r.signal, SIGKILL);
  // The output holds the pid from echo $!; stoi stops at the trailing newline.
  pid_t grandchild = std::stoi(r.output);
  ASSERT_GT(grandchild, 1);
  // The sleep is the shell's child and not the runner's, so its end shows that the kill reached
  // past the shell.
  EXPECT_TRUE(processEnded(grandchild)) << "grandchild " << grandchild << " survived the time-out";
  EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(ExecRunner, TimeoutEndsChildrenHoldingTheOutput) {
  // The program exits at once, but its background child keeps stdout open.
  CommandSpec job = sh("sleep 60 & echo $!; exit 0");
  job.timeout = 300ms;
  CommandResult r = ExecRunner().run(job);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(processEnded(std::stoi(r.output)));
}

TEST(ExecRunner, StartReapsTheChild) {
  test::TempDir dir;
  const std::string pidFile = dir.file("pid");
  ExecRunner runner;
  // start returns an empty string on success and does not wait; writing to .tmp and then renaming
  // means the reader never sees a half-written pid.
  ASSERT_EQ(runner.start(sh("echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile)), "");
  pid_t pid = 0;
  // Waits up to about five seconds for the pid file to appear.
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::ifstream f(pidFile);
    if (!(f >> pid)) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0);
  // Our own child: only a reaper makes /proc/<pid> disappear, a zombie would stay.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "child " << pid << " was not reaped";

  // start reports a program missing from PATH with the same words as run.
  EXPECT_EQ(runner.start({.program = "vt-no-such-program"}),
            "exec: \"vt-no-such-program\": executable file not found in $PATH");
}

TEST(ExecRunner, ConcurrentRuns) {
  ExecRunner runner;
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  // Each thread writes only its own slot of outputs, so the vector needs no lock; matching numbers
  // show that concurrent runs do not mix their output.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { outputs[i] = runner.run({.program = "echo", .args = {std::to_string(i)}}).output; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

}  // namespace
}  // namespace vt
