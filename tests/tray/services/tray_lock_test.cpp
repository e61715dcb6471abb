/*
 * Tests the tray's single-instance lock file. They cover parsing its key=value or bare-pid
 * content, deciding when a leftover file is stale, and acquiring and releasing it through
 * acquireTrayLock. Acquisition is exercised against a second acquire in the same process, a Holder
 * that flocks the file from another open file, leftovers from dead or reused pids, file-system
 * errors and planted links. Results are read back with slurp and parseTrayLockFile.
 */
#include "services/tray_lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace vt {
namespace {

using test::CapturedLog;
using test::exists;
using test::slurp;

using ::testing::HasSubstr;

// A pid that belonged to a process of ours and is now gone.
int deadPid() {
  // Forks a child that exits at once and reaps it with waitpid, so the returned pid names a
  // process that has ended.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Lines are key=value with blanks trimmed and carriage returns dropped; only lowercase pid and
// started_at count. A later valid pid replaces an earlier one, while an invalid one is ignored.
// The content is valid only with a positive pid, and a bad or negative start time leaves startedAt
// at 0. Otherwise a leading number is read as a bare pid, allowing blanks and a plus sign but not
// zero, negatives or overflow. A 70,000-byte line stops reading.
TEST(TrayLockParse, Forms) {
  struct Case {
    const char* name;
    std::string content;
    int pid;
    int64_t startedAt;
    bool valid;
  };
  const Case cases[] = {
      {"written form", "pid=42\nstarted_at=1700000000\n", 42, 1700000000, true},
      {"empty", "", 0, 0, false},
      {"blanks and line feeds", "  \n\n \t\n", 0, 0, false},
      {"pid not a number", "pid=abc\nstarted_at=1700000000\n", 0, 0, false},
      {"pid zero", "pid=0\nstarted_at=1700000000\n", 0, 0, false},
      {"start before pid", "started_at=1700000000\npid=42\n", 42, 1700000000, true},
      {"second pid invalid keeps first", "pid=42\npid=abc\n", 42, 0, true},
      {"second valid pid wins", "pid=42\npid=43\n", 43, 0, true},
      {"capital key ignored", "PID=42\n", 0, 0, false},
      {"no start time", "pid=42\n", 42, 0, true},
      {"invalid start time", "pid=42\nstarted_at=soon\n", 42, 0, true},
      {"negative start time", "pid=42\nstarted_at=-5\n", 42, 0, true},
      {"carriage returns", "pid=42\r\nstarted_at=1700000000\r\n", 42, 1700000000, true},
      {"blanks around key and value", "  pid =  42 \n started_at\t= 7\n", 42, 7, true},
      {"other keys and junk lines", "host=x\njunk\npid=42\n", 42, 0, true},
      {"value cut at first equals", "pid=42=1\n", 0, 0, false},
      {"legacy pid", "42", 42, 0, true},
      {"legacy pid with trailing text", "  42 is me\n", 42, 0, true},
      {"legacy with plus sign", "+42", 42, 0, true},
      {"legacy negative", "-42", 0, 0, false},
      {"legacy zero", "0", 0, 0, false},
      {"legacy no number", "hello", 0, 0, false},
      {"legacy overflow", "99999999999999999999999", 0, 0, false},
      {"long line ends reading", "pid=42\n" + std::string(70000, 'x') + "\npid=43\n", 42, 0, true},
      {"long line before pid", std::string(70000, 'x') + "=\npid=43\n", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayLockContent got = parseTrayLockFile(c.content);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.pid, c.pid);
    EXPECT_EQ(got.startedAt, c.startedAt);
  }
}

// A lock file is removed when it cannot be parsed, its pid is dead, or its start time is more than
// 86,400 s before now. Exactly 86,400 s is kept. A live pid with no start time, a bare live pid or
// a start time in the future is also kept.
TEST(TrayLockStale, ShouldRemoveTable) {
  const int64_t now = 1'800'000'000;
  const int live = static_cast<int>(::getpid());
  const int dead = deadPid();
  auto kv = [](int pid, int64_t start) {
    return strf("pid=%d\nstarted_at=%lld\n", pid, static_cast<long long>(start));
  };
  struct Case {
    const char* name;
    std::string content;
    bool remove;
  };
  const Case cases[] = {
      {"unparseable", "", true},
      {"pid zero with a start time", "pid=0\nstarted_at=1799999999\n", true},
      {"live and fresh", kv(live, now - 10), false},
      {"dead and fresh", kv(dead, now - 10), true},
      {"legacy live is never stale", std::to_string(live), false},
      {"legacy dead", std::to_string(dead), true},
      {"live without start time", strf("pid=%d\n", live), false},
      {"exactly a day old", kv(live, now - 86400), false},
      {"a second older than a day", kv(live, now - 86401), true},
      {"start in the future", kv(live, now + 3600), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trayLockShouldRemove(c.content, now).remove, c.remove);
  }
  // Zero and negative pids are never reported as alive.
  EXPECT_FALSE(isProcessAlive(0));
  EXPECT_FALSE(isProcessAlive(-1));
  EXPECT_FALSE(isProcessAlive(dead));
  EXPECT_TRUE(isProcessAlive(live));
}

TEST(TrayLockStale, RemovalLogsAndDeletes) {
  test::TempDir dir;
  CapturedLog log;
  // Blank content parses as pid 0 and started_at 0, as the log line shows, and is removed.
  const std::string path = dir.write("tray.lock", " \n\n");
  EXPECT_TRUE(removeStaleTrayLockFile(path));
  EXPECT_FALSE(exists(path));
  EXPECT_THAT(log.text(), HasSubstr("stale tray lock at " + path + " (pid=0 started_at=0); removing\n"));

  const int dead = deadPid();
  dir.write("tray.lock", strf("pid=%d\nstarted_at=5\n", dead));
  EXPECT_TRUE(removeStaleTrayLockFile(path));
  EXPECT_THAT(log.text(), HasSubstr(strf("(pid=%d started_at=5); removing", dead)));

  // The return value is true only when a file was deleted; a missing file or one naming a live
  // process returns false.
  EXPECT_FALSE(removeStaleTrayLockFile(path)) << "a missing file is left alone";
  dir.write("tray.lock", strf("pid=%d\n", static_cast<int>(::getpid())));
  EXPECT_FALSE(removeStaleTrayLockFile(path));
  EXPECT_TRUE(exists(path));
}

// acquireTrayLock creates missing parent directories with mode 0755 and the file with mode 0644.
// It writes pid and started_at in the form parseTrayLockFile reads. started_at must fall within 5
// s after the test's own clock reading.
TEST(TrayLockAcquire, WritesContentAndReleaseDeletes) {
  test::TempDir dir;
  const std::string path = dir.path() + "/a/b/tray.lock";
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  TrayLockResult r = acquireTrayLock(path);
  ASSERT_TRUE(r.lock) << r.message();

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  TrayLockContent c = parseTrayLockFile(slurp(path));
  EXPECT_EQ(slurp(path), strf("pid=%d\nstarted_at=%lld\n", static_cast<int>(::getpid()),
                              static_cast<long long>(c.startedAt)));
  EXPECT_GE(c.startedAt, before);
  EXPECT_LE(c.startedAt, before + 5);

  // Releasing deletes the file.
  r.lock->release();
  EXPECT_FALSE(exists(path));
  r.lock->release();  // a second release does nothing
}

TEST(TrayLockAcquire, SecondLockRefusedAsHeldByOther) {
  test::TempDir dir;
  const std::string path = dir.file("tray.lock");
  TrayLockResult first = acquireTrayLock(path);
  ASSERT_TRUE(first.lock);
  const std::string content = slurp(path);

  // A second acquire while the first lock is still held, even from the same process, is refused as
  // held by another.
  TrayLockResult second = acquireTrayLock(path);
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.heldByOther()) << second.message();
  EXPECT_EQ(slurp(path), content) << "the holder's file is untouched";
}

TEST(TrayLockAcquire, LeftoverOfDeadTrayIsReplaced) {
  test::TempDir dir;
  const std::string path = dir.write(
      "tray.lock", strf("pid=%d\nstarted_at=%lld\n", deadPid(), static_cast<long long>(std::time(nullptr))));
  TrayLockResult r = acquireTrayLock(path);
  ASSERT_TRUE(r.lock) << r.message();
  // The file of a dead pid is replaced with this process's own pid.
  EXPECT_EQ(parseTrayLockFile(slurp(path)).pid, static_cast<int>(::getpid()));
}

TEST(TrayLockAcquire, LeftoverOfLivePidUnlockedIsOverwritten) {
  // A reused pid that holds no lock: the file is kept by the stale check, and the lock still succeeds.
  test::TempDir dir;
  // Pid 1 belongs to a running process but holds no lock on this file.
  const std::string path = dir.write("tray.lock", "1\n");
  TrayLockResult r = acquireTrayLock(path);
  ASSERT_TRUE(r.lock) << r.message();
  EXPECT_EQ(parseTrayLockFile(slurp(path)).pid, static_cast<int>(::getpid()));
}

// Holds the lock on path from a separate open file, as another tray would.
struct Holder {
  // Truncates the file and writes content after taking a non-blocking exclusive flock, so the lock
  // lasts until the destructor closes the descriptor.
  explicit Holder(const std::string& path, const std::string& content) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~Holder() { ::close(fd); }
  int fd = -1;
};

TEST(TrayLockAcquire, HolderOlderThanADayIsReplaced) {
  test::TempDir dir;
  const std::string path = dir.file("tray.lock");
  // 90,000 s is more than 86,400 s, so the holder counts as older than a day even though it holds
  // the lock and its pid is alive.
  const long long old = static_cast<long long>(std::time(nullptr)) - 90000;
  Holder holder(path, strf("pid=%d\nstarted_at=%lld\n", static_cast<int>(::getpid()), old));
  TrayLockResult r = acquireTrayLock(path);
  ASSERT_TRUE(r.lock) << r.message();
  EXPECT_GT(parseTrayLockFile(slurp(path)).startedAt, old);
}

TEST(TrayLockAcquire, HolderBetweenTruncateAndWriteIsNotDeleted) {
  test::TempDir dir;
  const std::string path = dir.file("tray.lock");
  // A locked, empty file looks like a tray caught between truncating and writing; it is refused as
  // held and left in place.
  Holder holder(path, "");
  TrayLockResult r = acquireTrayLock(path);
  EXPECT_FALSE(r.lock);
  EXPECT_TRUE(r.heldByOther());
  EXPECT_TRUE(exists(path));
}

TEST(TrayLockAcquire, FileSystemErrorIsNotAnotherTray) {
  test::TempDir dir;
  dir.write("file", "x");
  // The path lies under a regular file, so creating it fails. The result carries a message but is
  // not reported as held by another tray.
  TrayLockResult r = acquireTrayLock(dir.file("file") + "/tray.lock");
  EXPECT_FALSE(r.lock);
  EXPECT_FALSE(r.heldByOther());
  EXPECT_FALSE(r.message().empty());

  // A directory where the lock file should be: opening fails, which is no running tray either.
  ::mkdir(dir.file("tray.lock").c_str(), 0755);
  r = acquireTrayLock(dir.file("tray.lock"));
  EXPECT_FALSE(r.lock);
  EXPECT_FALSE(r.heldByOther()) << r.message();
}

// Without a home directory the lock lies in the install directory. A link or a second name put in
// its place, leading to a file that reads as the lock of a running tray, is not locked, truncated
// or written.
TEST(TrayLockAcquire, PlantedLinkOrSecondNameIsNotWrittenThrough) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    test::TempDir dir;
    const std::string content = "pid=" + std::to_string(::getpid()) +
                                "\nstarted_at=" + std::to_string(std::time(nullptr)) + "\nnote=keep\n";
    const std::string victim = dir.write("victim", content);
    const std::string path = dir.file("tray.lock");
    // The lock path is a hard or symbolic link to a file holding this process's live pid.
    ASSERT_EQ(hard ? ::link(victim.c_str(), path.c_str()) : ::symlink(victim.c_str(), path.c_str()), 0);
    TrayLockResult r = acquireTrayLock(path);
    EXPECT_FALSE(r.lock);
    EXPECT_EQ(test::slurp(victim), content);
  }
}

TEST(TrayLockAcquire, LockFileNotInheritedByChildren) {
  test::TempDir dir;
  TrayLockResult r = acquireTrayLock(dir.file("tray.lock"));
  ASSERT_TRUE(r.lock);
  // The lock descriptor carries FD_CLOEXEC, so children started with exec do not keep the lock.
  EXPECT_TRUE(::fcntl(r.lock->fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace vt
