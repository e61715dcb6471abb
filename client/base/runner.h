// Running programs: argument lists (a shell only where a caller runs "sh -c" on purpose), optional
// standard input, a time-out that ends the whole process group, captured output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vt {

struct CommandSpec {
  std::string program;                   // looked up on PATH when it has no "/"
  std::vector<std::string> args;         // arguments after the program name
  std::optional<std::string> input;      // standard input; none means /dev/null
  std::chrono::milliseconds timeout{0};  // 0: no time-out
  bool combineOutput = true;             // stderr into the same buffer as stdout
  std::vector<std::string> env;          // extra "KEY=value" entries added to the environment
  // What is kept of each output stream; the rest is read and dropped, so that a chatty program
  // neither fills this process's memory nor stalls on a full pipe.
  size_t maxOutput = size_t{1} << 20;
};

struct CommandResult {
  bool started = false;          // false: the program could not be started (error holds why)
  bool timedOut = false;         // the time-out ended it (its process group was killed)
  int exitCode = -1;             // exit status when it exited normally
  int signal = 0;                // terminating signal, if any
  std::string output;            // stdout (and stderr when combined)
  std::string errOutput;         // stderr when not combined
  bool outputTruncated = false;  // a stream said more than maxOutput
  std::string error;             // empty on success; else "exit status N", "signal: killed", a start error...
  bool ok() const { return error.empty(); }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs to completion (or the time-out).
  virtual CommandResult run(const CommandSpec& job) = 0;
  // Starts without waiting; the child is still reaped. Returns a start error, empty on success.
  // Its standard streams are /dev/null; input, time-out and output capture do not apply.
  virtual std::string start(const CommandSpec& job) = 0;
};

// Real processes through posix_spawn; each child leads a process group of its own.
class ExecRunner final : public CommandRunner {
 public:
  CommandResult run(const CommandSpec& job) override;
  std::string start(const CommandSpec& job) override;
};

}  // namespace vt
