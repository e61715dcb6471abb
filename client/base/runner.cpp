#include "base/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace vt {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string lowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string errnoText(int err) {
  char buf[256];
  return lowerFirst(strerror_r(err, buf, sizeof buf));  // the GNU form, safe from any thread
}

// "killed", "terminated", "segmentation fault": the usual lower-case signal texts.
std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  return d ? lowerFirst(d) : "signal " + std::to_string(sig);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps pipe ends away from 0, 1 and 2, so that the child's dup2 calls cannot overwrite one
// another when this process runs with a standard stream closed.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct PipeFds {
  int rd = -1, wr = -1;
  bool open() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    rd = aboveStdio(p[0]);
    wr = aboveStdio(p[1]);
    return rd >= 0 && wr >= 0;
  }
  void close() {
    closeFd(rd);
    closeFd(wr);
  }
};

// The environment of the child: ours, with each extra "KEY=value" replacing an entry of the same key.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  auto keyOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || keyOf(x) == keyOf(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string startErrorText(const std::string& program, int err) {
  if (program.find('/') == std::string::npos && err == ENOENT) {
    return "exec: \"" + program + "\": executable file not found in $PATH";
  }
  return "fork/exec " + program + ": " + errnoText(err);
}

// Spawns the program as the leader of a new process group with stdin/stdout/stderr wired to
// the given descriptors (-1: /dev/null). Every other descriptor is closed in the child.
int spawn(const CommandSpec& job, int inFd, int outFd, int errFd, pid_t& pid) {
  if (job.program.empty()) return EINVAL;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  auto wire = [&](int fd, int target, int flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    }
  };
  wire(inFd, 0, O_RDONLY);
  wire(outFd, 1, O_WRONLY);
  wire(errFd, 2, O_WRONLY);
  // Descriptors opened elsewhere in the process without O_CLOEXEC must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // A fresh process group so that a time-out can end the program's own children too; signal
  // dispositions and mask reset, since ignored signals (SIGPIPE) would otherwise be inherited.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argStrings;
  argStrings.push_back(job.program);
  argStrings.insert(argStrings.end(), job.args.begin(), job.args.end());
  std::vector<std::string> envStrings = childEnv(job.env);
  auto argv = cStrings(argStrings);
  auto envp = cStrings(envStrings);

  int rc = job.program.find('/') == std::string::npos
               ? posix_spawnp(&pid, job.program.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, job.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process: the signal
// is blocked on this thread for the write, and a SIGPIPE it raised is consumed before unblocking.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, oldMask, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t w = ::write(fd, data, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !wasPending) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  errno = err;
  return w;
}

void fillExit(CommandResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
    if (r.exitCode != 0) r.error = "exit status " + std::to_string(r.exitCode);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    r.error = "signal: " + signalText(r.signal);
  }
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

CommandResult ExecRunner::run(const CommandSpec& job) {
  CommandResult r;
  PipeFds in, out, err;
  if ((job.input && !in.open()) || !out.open() || (!job.combineOutput && !err.open())) {
    r.error = "pipe: " + errnoText(errno);
    in.close(), out.close(), err.close();
    return r;
  }
  pid_t pid = -1;
  int rc = spawn(job, job.input ? in.rd : -1, out.wr, job.combineOutput ? out.wr : err.wr, pid);
  closeFd(in.rd);
  closeFd(out.wr);
  closeFd(err.wr);
  if (rc != 0) {
    r.error = job.program.empty() ? "exec: no command" : startErrorText(job.program, rc);
    in.close(), out.close(), err.close();
    return r;
  }
  r.started = true;

  std::string_view pendingInput = job.input ? std::string_view(*job.input) : std::string_view{};
  if (in.wr >= 0) fcntl(in.wr, F_SETFL, fcntl(in.wr, F_GETFL) | O_NONBLOCK);
  if (in.wr >= 0 && pendingInput.empty()) closeFd(in.wr);

  int pidfd = openPidfd(pid);
  bool reaped = false;
  int status = 0;
  auto tryReap = [&](int flags) {
    if (reaped) return;
    pid_t w;
    do {
      w = waitpid(pid, &status, flags);
    } while (w < 0 && errno == EINTR);
    if (w == pid) {
      reaped = true;
    } else if (w < 0) {  // someone else reaped it (SIGCHLD ignored, a stray waitpid(-1))
      r.error = "wait: " + errnoText(errno);
      reaped = true;
      status = -1;
    }
    if (reaped) closeFd(pidfd);
  };

  const bool hasDeadline = job.timeout.count() > 0;
  const auto deadline = SteadyClock::now() + job.timeout;
  std::optional<SteadyClock::time_point> drainUntil;  // set once the group was killed
  char buf[65536];

  // Ends when the program has exited and its output pipes are closed (a program's own children
  // may hold them open; they are waited for, up to the time-out).
  while (out.rd >= 0 || err.rd >= 0 || !reaped) {
    auto now = SteadyClock::now();
    if (hasDeadline && !r.timedOut && now >= deadline) {
      r.timedOut = true;
      kill(-pid, SIGKILL);
      if (!reaped) kill(pid, SIGKILL);  // in case it moved itself to another group
      tryReap(0);
      // Output already written is still collected, briefly: a process that left the group
      // could hold the pipe open for ever.
      drainUntil = SteadyClock::now() + std::chrono::milliseconds(200);
    }
    if (drainUntil && SteadyClock::now() >= *drainUntil) break;

    pollfd fds[4];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1;
    if (out.rd >= 0) outIdx = static_cast<int>(n), fds[n++] = {out.rd, POLLIN, 0};
    if (err.rd >= 0) errIdx = static_cast<int>(n), fds[n++] = {err.rd, POLLIN, 0};
    if (in.wr >= 0) inIdx = static_cast<int>(n), fds[n++] = {in.wr, POLLOUT, 0};
    if (pidfd >= 0 && !reaped) pidIdx = static_cast<int>(n), fds[n++] = {pidfd, POLLIN, 0};

    int waitMs = -1;
    auto limitTo = [&](SteadyClock::time_point until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      left = std::max<int64_t>(left, 0);
      if (waitMs < 0 || left < waitMs) waitMs = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    };
    if (drainUntil) {
      limitTo(*drainUntil);
    } else if (hasDeadline) {
      limitTo(deadline);
    }
    // Without a process descriptor the exit is noticed by polling waitpid.
    if (!reaped && pidfd < 0 && (waitMs < 0 || waitMs > 10)) waitMs = 10;

    int pr = poll(fds, n, waitMs);
    if (pr < 0 && errno != EINTR) {
      r.error = "poll: " + errnoText(errno);
      kill(-pid, SIGKILL);
      tryReap(0);
      break;
    }
    if (pr > 0) {
      auto drain = [&](int idx, int& fd, std::string& sink) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          const size_t room = job.maxOutput > sink.size() ? job.maxOutput - sink.size() : 0;
          sink.append(buf, std::min(room, static_cast<size_t>(got)));
          if (static_cast<size_t>(got) > room) r.outputTruncated = true;
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          closeFd(fd);
        }
      };
      drain(outIdx, out.rd, r.output);
      drain(errIdx, err.rd, r.errOutput);
      if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = writeNoSigpipe(in.wr, pendingInput.data(), std::min<size_t>(pendingInput.size(), 65536));
        if (w > 0) pendingInput.remove_prefix(static_cast<size_t>(w));
        // A program that does not read its input all the way is not an error.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pendingInput.empty()) closeFd(in.wr);
      }
      if (pidIdx >= 0 && (fds[pidIdx].revents & POLLIN)) tryReap(WNOHANG);
    }
    if (pidfd < 0) tryReap(WNOHANG);
  }

  if (!reaped) {
    kill(-pid, SIGKILL);
    tryReap(0);
  }
  in.close(), out.close(), err.close();
  closeFd(pidfd);
  if (r.error.empty() && status != -1) fillExit(r, status);
  // The program itself may have exited in time while its children kept the output open; what
  // was cut short by the time-out is never reported as a success.
  if (r.timedOut && r.error.empty()) r.error = "signal: killed";
  return r;
}

std::string ExecRunner::start(const CommandSpec& job) {
  if (job.program.empty()) return "exec: no command";
  pid_t pid = -1;
  int rc = spawn(job, -1, -1, -1, pid);
  if (rc != 0) return startErrorText(job.program, rc);
  // Reaped in the background so that no zombie stays behind.
  try {
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the program runs on; only its exit status is left unreaped.
  }
  return {};
}

}  // namespace vt
