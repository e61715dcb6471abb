#include "services/tray_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>

#include "base/fileutil.h"
#include "base/log.h"

namespace vt {
namespace {

constexpr size_t maxLockLine = size_t{64} * 1024;

std::string_view trimSpaceView(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A whole-text decimal integer with an optional sign; false on anything else or overflow.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The decimal integer at the start of s (optional sign); false when there is none or it overflows.
bool parseLeadingDecimal(std::string_view s, int64_t& out) {
  size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  size_t digits = n;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == n) return false;
  return parseDecimal(s.substr(0, digits), out);
}

int64_t nowUnixSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

TrayLockResult failure(int err, const std::string& op) {
  TrayLockResult r;
  r.error = std::error_code(err, std::generic_category());
  r.text = op + ": " + r.error.message();
  return r;
}

// True when some open file description holds a flock on path right now. Used to keep a file whose
// owner is between truncating and writing it: its empty content is not a sign of a dead tray.
bool lockFileHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops the probe's own lock, if it got one
  return held;
}

TrayLockResult lockStep(const std::string& path, int startOversLeft) {
  // Without a home directory the lock lies in the install directory, where a link or a second
  // name planted in its place must not have somebody else's file truncated and written.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    return failure(err, "open " + path);
  }
  if (struct stat st{}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return failure(EPERM, "open " + path);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // A stale file is deleted and the next attempt locks a fresh one. Starting over only once keeps
    // a file that cannot be deleted (read-only directory) from looping for ever.
    if (startOversLeft > 0 && removeStaleTrayLockFile(path)) return lockStep(path, startOversLeft - 1);
    return failure(err, "flock " + path);
  }
  // Gives the lock up; err is taken by the caller before anything else can change errno.
  auto undo = [&](int err, const char* op) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return failure(err, op + (" " + path));
  };
  if (::ftruncate(fd, 0) != 0) return undo(errno, "truncate");
  if (::lseek(fd, 0, SEEK_SET) != 0) return undo(errno, "seek");
  std::string content = strf("pid=%d\nstarted_at=%lld\n", static_cast<int>(::getpid()),
                             static_cast<long long>(nowUnixSeconds()));
  ssize_t n = ::write(fd, content.data(), content.size());
  if (n < 0) return undo(errno, "write");
  if (static_cast<size_t>(n) != content.size()) return undo(EIO, "write");
  TrayLockResult r;
  r.lock = std::make_unique<TrayLock>(path, fd);
  return r;
}

}  // namespace

void TrayLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

bool TrayLockResult::heldByOther() const {
  return !lock &&
         (error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block) &&
         text.rfind("flock ", 0) == 0;
}

TrayLockContent parseTrayLockFile(std::string_view content) {
  TrayLockContent out;
  if (content.find('=') != std::string_view::npos) {
    int64_t pid = 0;
    std::string_view rest = content;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.size() >= maxLockLine) break;  // a runaway line ends the reading; earlier values count
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = trimSpaceView(line);
      size_t eq = line.find('=');
      if (line.empty() || eq == std::string_view::npos) continue;
      std::string_view key = trimSpaceView(line.substr(0, eq));
      std::string_view value = trimSpaceView(line.substr(eq + 1));
      int64_t v = 0;
      if (key == "pid") {
        if (parseDecimal(value, v) && v > 0 && v <= INT_MAX) pid = v;
      } else if (key == "started_at") {
        if (parseDecimal(value, v) && v > 0) out.startedAt = v;
      }
    }
    if (pid > 0) {
      out.pid = static_cast<int>(pid);
      out.valid = true;
    } else {
      out.startedAt = 0;
    }
    return out;
  }
  int64_t pid = 0;
  if (parseLeadingDecimal(trimSpaceView(content), pid) && pid > 0 && pid <= INT_MAX) {
    out.pid = static_cast<int>(pid);
    out.valid = true;
  }
  return out;
}

bool isProcessAlive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}

bool trayLockIsStale(int pid, int64_t startedAt, int64_t nowUnix) {
  if (pid <= 0) return true;
  if (!isProcessAlive(pid)) return true;
  if (startedAt <= 0) return false;
  return nowUnix - startedAt > trayLockStaleAge;
}

TrayLockVerdict trayLockShouldRemove(std::string_view content, int64_t nowUnix) {
  TrayLockContent c = parseTrayLockFile(content);
  if (!c.valid) return {0, 0, true};
  return {c.pid, c.startedAt, trayLockIsStale(c.pid, c.startedAt, nowUnix)};
}

bool removeStaleTrayLockFile(const std::string& path) {
  return removeStaleTrayLockFile(path, nowUnixSeconds());
}

bool removeStaleTrayLockFile(const std::string& path, int64_t nowUnix) {
  auto content = readFileBounded(path, kTrayStateFileMaxBytes);
  if (!content) return false;
  TrayLockVerdict v = trayLockShouldRemove(*content, nowUnix);
  if (!v.remove) return false;
  // An unparseable file that is locked belongs to a start caught between truncating and writing
  // it; deleting it would let two trays hold locks on different files.
  if (!parseTrayLockFile(*content).valid && lockFileHeld(path)) return false;
  logf("stale tray lock at %s (pid=%d started_at=%lld); removing", path.c_str(), v.pid,
       static_cast<long long>(v.startedAt));
  ::unlink(path.c_str());
  return true;
}

TrayLockResult acquireTrayLock(const std::string& path) {
  std::string dir = dirName(path);
  if (std::string err = makeDirs(dir, 0755); !err.empty()) {
    TrayLockResult r;
    r.error = std::make_error_code(std::errc::io_error);
    r.text = "mkdir " + dir + ": " + err;
    return r;
  }
  removeStaleTrayLockFile(path);
  return acquireTrayLockFlock(path);
}

TrayLockResult acquireTrayLockFlock(const std::string& path) { return lockStep(path, 1); }

}  // namespace vt
