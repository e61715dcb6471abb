// The single-instance lock: an exclusive, non-blocking flock on "tray.lock" holding the owner's
// pid and the time it took the lock. A file left by a dead tray, or one older than a day, is
// deleted and the attempt starts over, so a new start replaces a tray that has run for too long.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vt {

inline constexpr int64_t trayLockStaleAge = 24 * 60 * 60;  // seconds; stale only when strictly older

// The held lock. Releasing (explicitly or on destruction) unlocks, closes and deletes the file.
class TrayLock {
 public:
  TrayLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TrayLock() { release(); }
  TrayLock(const TrayLock&) = delete;
  TrayLock& operator=(const TrayLock&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Unlock, close, delete; errors ignored. Does nothing once released.
  void release();

 private:
  std::string path_;
  int fd_ = -1;
};

struct TrayLockResult {
  std::unique_ptr<TrayLock> lock;
  std::error_code error;  // set when lock is null
  std::string text;       // what failed and why ("open /x/tray.lock: Permission denied", ...)

  // True when the refusal means another process holds the lock (as opposed to a file-system error).
  bool heldByOther() const;
  std::string message() const { return text.empty() ? error.message() : text; }
};

struct TrayLockContent {
  int pid = 0;
  int64_t startedAt = 0;  // 0: no start time
  bool valid = false;
};

struct TrayLockVerdict {
  int pid = 0;
  int64_t startedAt = 0;
  bool remove = false;
};

// Reads "pid=..\nstarted_at=..\n" (any order, other keys ignored) or a bare legacy pid.
TrayLockContent parseTrayLockFile(std::string_view content);
bool trayLockIsStale(int pid, int64_t startedAt, int64_t nowUnix);
TrayLockVerdict trayLockShouldRemove(std::string_view content, int64_t nowUnix);
// Deletes a stale or unparseable lock file; true when it decided to delete (even if the delete failed).
bool removeStaleTrayLockFile(const std::string& path);
bool removeStaleTrayLockFile(const std::string& path, int64_t nowUnix);
bool isProcessAlive(int pid);

// Creates the directory (0755), clears a stale leftover, then takes the lock.
TrayLockResult acquireTrayLock(const std::string& path);
// The locking step alone: open (0644), flock, write the content.
TrayLockResult acquireTrayLockFlock(const std::string& path);

}  // namespace vt
