#include "base/file_memo.h"

#include <sys/stat.h>
#include <time.h>

namespace vt {

namespace {

int64_t nanosOf(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, nanosOf(st.st_mtim), nanosOf(st.st_ctim)};
}

bool FileWatch::unchanged(const std::string& path, MonoTime now) {
  const std::optional<FileStamp> stamp = fileStamp(path);
  if (trusted_ && stamp && path == path_ && *stamp == stamp_ && now - readAt_ < kMaxAge) return true;
  // The file's times are the file system's wall clock, so they are compared with the real one.
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t racyAfter =
      nanosOf(wall) - std::chrono::duration_cast<std::chrono::nanoseconds>(kRacyWindow).count();
  path_ = path;
  readAt_ = now;
  trusted_ = stamp && stamp->mtimeNs < racyAfter;
  if (stamp) stamp_ = *stamp;
  return false;
}

}  // namespace vt
