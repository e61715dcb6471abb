/*
 * Implements the capped tray log. newTrayLogWriter makes the directory, cuts an oversized existing
 * file down to its tail, opens it for appending and hands the descriptor and the file's current
 * size to a TrayLogWriter. Each write takes the mutex and, when the data would push a non-empty
 * file past maxBytes, first rotates it to "<path>.1". It then writes every byte it can and adds
 * the count to the running size. openTrayLogs only reveals the file in the file manager.
 */
#include "services/tray_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fileutil.h"
#include "services/app.h"
#include "services/desktop.h"

namespace vt {
namespace {

constexpr int64_t mib = int64_t{1024} * 1024;

std::error_code errnoCode(int err) { return {err, std::generic_category()}; }

// Without a home directory the log lies in the install directory's logs folder, where a link
// planted in its place must not have its target written: such a file is refused (errno EPERM).
int openRegular(const std::string& path, int flags) {
  return openRegularForWrite(path, flags, 0644, nullptr);
}

int openAppend(const std::string& path) { return openRegular(path, O_WRONLY | O_APPEND | O_CREAT); }

// Writes all of data (the kernel may take less per call); returns what was written.
size_t writeLogBytes(int fd, std::string_view data, std::error_code& ec) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted call is retried without counting anything as written.
      if (errno == EINTR) continue;
      ec = errnoCode(errno);
      break;
    }
    // A write that accepts nothing is reported as an I/O error instead of being retried, since
    // retrying could loop for ever.
    if (n == 0) {
      ec = std::make_error_code(std::errc::io_error);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

TrayLogOpenResult openFailure(std::error_code ec, const std::string& what) {
  TrayLogOpenResult r;
  r.error = ec;
  r.text = what + ": " + ec.message();
  return r;
}

}  // namespace

TrayLogWriter::~TrayLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void TrayLogWriter::write(std::string_view line) {
  std::error_code ec;
  write(line, ec);
}

size_t TrayLogWriter::write(std::string_view data, std::error_code& ec) {
  std::lock_guard lock(mu_);
  ec.clear();
  // An empty file is never rotated, so one chunk larger than the cap still goes in whole. For
  // example, with a 1 MiB cap, size 0 and 2 MiB of data, the data is written and the next write
  // rotates.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > maxBytes_) {
    if (std::error_code rerr = rotate()) {
      ec = rerr;
      return 0;
    }
  }
  // This is reached after close(), or after a rotation that could not reopen the file.
  if (fd_ < 0) {
    ec = errnoCode(EBADF);
    return 0;
  }
  size_t n = writeLogBytes(fd_, data, ec);
  // The count is what actually reached the file, so a partial write still counts toward the cap.
  size_ += static_cast<int64_t>(n);
  return n;
}

std::error_code TrayLogWriter::close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return errnoCode(EBADF);
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? std::error_code() : errnoCode(errno);
}

int64_t TrayLogWriter::size() {
  std::lock_guard lock(mu_);
  return size_;
}

std::error_code TrayLogWriter::rotate() {
  if (fd_ < 0) return errnoCode(EBADF);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return errnoCode(errno);

  // Only one old generation is kept: the previous "<path>.1" is dropped before the rename.
  const std::string older = path_ + ".1";
  ::unlink(older.c_str());
  // A missing current file (ENOENT) is not an error; a fresh one is opened below.
  if (::rename(path_.c_str(), older.c_str()) != 0 && errno != ENOENT) {
    // Keep logging into the current file; size is left alone, so the next write tries again.
    std::error_code err = errnoCode(errno);
    fd_ = openAppend(path_);
    return err;
  }
  int fd = openAppend(path_);
  if (fd < 0) return errnoCode(errno);
  fd_ = fd;
  // The size is reset only once a fresh file is open; if the open fails, fd_ stays -1 and later
  // writes fail with EBADF.
  size_ = 0;
  return {};
}

std::error_code trimTrayLogTail(const std::string& path, int64_t size, int64_t maxBytes) {
  // size equal to maxBytes is accepted and copies the whole file. For example, with size 7 MiB and
  // maxBytes 5 MiB, reading starts at offset 2 MiB and takes 5 MiB.
  if (maxBytes < 0 || size < maxBytes) return std::make_error_code(std::errc::invalid_argument);
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoCode(errno);
  std::string tail(static_cast<size_t>(maxBytes), '\0');
  size_t got = 0;
  std::error_code readErr;
  while (got < tail.size()) {
    ssize_t n = ::pread(in, tail.data() + got, tail.size() - got,
                        static_cast<off_t>(size - maxBytes) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = errnoCode(errno);
      break;
    }
    if (n == 0) {  // the file shrank since its size was taken
      readErr = std::make_error_code(std::errc::io_error);
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (::close(in) != 0 && !readErr) readErr = errnoCode(errno);
  if (readErr) return readErr;

  // The tail is already fully in memory, so the file is truncated in place and then refilled with
  // it.
  int out = openRegular(path, O_WRONLY | O_CREAT);
  if (out < 0) return errnoCode(errno);
  std::error_code ec;
  if (::ftruncate(out, 0) != 0) ec = errnoCode(errno);
  if (!ec) writeLogBytes(out, tail, ec);
  if (::close(out) != 0 && !ec) ec = errnoCode(errno);
  return ec;
}

TrayLogOpenResult newTrayLogWriter(const std::string& path, int maxMB) {
  const std::string dir = dirName(path);
  if (std::string err = makeDirs(dir, 0755); !err.empty()) {
    TrayLogOpenResult r;
    r.error = std::make_error_code(std::errc::io_error);
    r.text = "mkdir " + dir + ": " + err;
    return r;
  }
  // maxMB is clamped before the widening multiply. For example, 0 becomes 1, giving 1048576 bytes.
  const int64_t maxBytes = std::max(maxMB, 1) * mib;

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (st.st_size > maxBytes) {
      if (std::error_code ec = trimTrayLogTail(path, st.st_size, maxBytes))
        return openFailure(ec, "trim " + path);
    }
  } else if (errno != ENOENT) {
    // Only a missing file is acceptable here, because openAppend creates it. Any other stat
    // failure stops the open.
    std::error_code ec = errnoCode(errno);
    return openFailure(ec, "stat " + path);
  }

  int fd = openAppend(path);
  if (fd < 0) {
    std::error_code ec = errnoCode(errno);
    return openFailure(ec, "open " + path);
  }
  // The size comes from the descriptor actually opened (trimmed, or 0 if just created), so the cap
  // counts what the file already holds.
  if (::fstat(fd, &st) != 0) {
    std::error_code ec = errnoCode(errno);
    ::close(fd);
    return openFailure(ec, "stat " + path);
  }
  TrayLogOpenResult r;
  r.writer = std::make_shared<TrayLogWriter>(path, maxBytes, fd, static_cast<int64_t>(st.st_size));
  return r;
}

void openTrayLogs(App& app) { revealInFileManager(app, app.paths.trayLogPath); }

}  // namespace vt
