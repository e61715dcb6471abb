// Skipping the re-read of a file that has not changed since it was last read. A file counts as
// unchanged while its device, inode, size and modification and change times (to the nanosecond)
// stay the same; it is read afresh anyway once the last read is older than a minute, and always
// when it was modified so recently that a second write could still share its modification time.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/fileutil.h"

namespace vt {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (symbolic links followed, as a read does), or nullopt when it
// cannot be had.
std::optional<FileStamp> fileStamp(const std::string& path);

// Tells whether a file is the same as at the last read. Not thread-safe: FileMemo locks around it.
class FileWatch {
 public:
  static constexpr Duration kMaxAge = std::chrono::minutes(1);
  // A modification time closer than this to the moment it was read is not trusted: the file
  // system keeps it in coarse steps, so a second write in the same step would leave it as it was.
  static constexpr Duration kRacyWindow = std::chrono::seconds(2);

  // True when the file may be left unread: it looks as it did at the last call that returned
  // false, no more than kMaxAge ago. A false answer counts as the read, done now by the caller.
  bool unchanged(const std::string& path, MonoTime now);
  // The next unchanged() answers false.
  void forget() { trusted_ = false; }

 private:
  std::string path_;
  FileStamp stamp_;
  MonoTime readAt_{};
  bool trusted_ = false;
};

// The value last decoded from a file, kept while the file is unchanged. Safe from several threads;
// its lock is held while the file is read and decoded, and comes after every other lock.
template <class T>
class FileMemo {
 public:
  // decode(std::optional<std::string> content) -> T; content is nullopt when the file could not
  // be read or holds more than maxBytes.
  template <class Decode>
  T get(const std::string& path, size_t maxBytes, MonoTime now, Decode&& decode) {
    return load(path, now, [&] { return decode(readFileBounded(path, maxBytes)); });
  }

  // The same with a loader that reads the file itself: load() -> T.
  template <class Load>
  T load(const std::string& path, MonoTime now, Load&& load) {
    std::lock_guard lock(mu_);
    // The stamp is taken before the read: a change in between is seen at the next call.
    const bool same = watch_.unchanged(path, now);
    if (same && have_) return value_;
    have_ = false;  // until decoded: a decode that throws leaves nothing to keep
    value_ = T{};   // the old value goes before the new one is built beside the file's text
    value_ = load();
    have_ = true;
    return value_;
  }

 private:
  std::mutex mu_;
  FileWatch watch_;
  T value_{};
  bool have_ = false;
};

}  // namespace vt
