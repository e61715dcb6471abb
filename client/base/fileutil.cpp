#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/textfmt.h"

namespace vt {

std::string errnoText(const char* op, const std::string& path, int err) {
  char buf[256];
  std::string msg = strerror_r(err, buf, sizeof buf);  // the GNU form, safe from any thread
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return std::string(op) + " " + path + ": " + msg;
}

namespace {

// A name beside path that no other writer picks: the process id, a counter and random bits.
std::string uniqueTempName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".tmp-%d-%u-%08llx", static_cast<int>(getpid()), counter.fetch_add(1),
           static_cast<unsigned long long>(rng() & 0xFFFFFFFFu));
  return path + suffix;
}

}  // namespace

std::string writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoText("write", path, errno);
    // A write that takes nothing would loop for ever.
    if (n == 0) return errnoText("write", path, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::optional<std::string> readFileBounded(const std::string& path, size_t maxBytes, std::string* err) {
  // O_NONBLOCK: a pipe put in the file's place must not hold the open until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (err) *err = errnoText("open", path, errno);
    return std::nullopt;
  }
  auto fail = [&](std::string text) -> std::optional<std::string> {
    ::close(fd);
    if (err) *err = std::move(text);
    return std::nullopt;
  };
  auto tooLarge = [&] {
    return "read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes";
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoText("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(errnoText("read", path, EISDIR));
  // A pipe or a device has no size to check and may never end.
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return fail(tooLarge());

  // One byte beyond the cap tells a file that grew past it while it was read.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > maxBytes) return fail(tooLarge());
      out.resize(std::min(maxBytes + 1, std::max<size_t>(out.size() * 2, 64u << 10)));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::optional<std::string> readFile(const std::string& path, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errnoText("open", path, errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = errnoText("read", path, errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int openRegularForWrite(const std::string& path, int flags, unsigned mode, std::string* err) {
  // O_NOFOLLOW: a link planted at path must not have its target written. O_NONBLOCK: a pipe
  // planted there must not hold the open until a reader comes.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (err) *err = errnoText("open", path, errno);
    return -1;
  }
  struct stat st {};
  std::string why;
  int code = EPERM;
  if (::fstat(fd, &st) != 0) {
    code = errno;
    why = errnoText("stat", path, code);
  } else if (!S_ISREG(st.st_mode)) {
    why = "open " + path + ": not a regular file";
  } else if (st.st_nlink > 1) {  // a hard link to somebody else's file
    why = "open " + path + ": the file has other names";
  } else if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    code = errno;
    why = errnoText("fcntl", path, code);
  }
  if (!why.empty()) {
    ::close(fd);
    if (err) *err = std::move(why);
    errno = code;
    return -1;
  }
  return fd;
}

std::string writeFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string err;
  // Truncated only once it is known to be ours: O_TRUNC would act before any check.
  const int fd = openRegularForWrite(path, O_WRONLY | O_CREAT, mode, &err);
  if (fd < 0) return err;
  if (::ftruncate(fd, 0) != 0) err = errnoText("truncate", path, errno);
  if (err.empty()) err = writeAll(fd, data, path);
  if (::close(fd) != 0 && err.empty()) err = errnoText("close", path, errno);
  return err;
}

std::string writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                            const std::string& tmpPath) {
  std::string tmp;
  int fd = -1;
  if (!tmpPath.empty()) {
    tmp = tmpPath;
    // A leftover of an interrupted write, or a link planted there: the new file is made afresh.
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } else {
    // O_EXCL so that two writers of the same file never share a temporary file.
    for (int attempt = 0; attempt < 100; ++attempt) {
      tmp = uniqueTempName(path);
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
      if (fd >= 0 || errno != EEXIST) break;
    }
  }
  if (fd < 0) return errnoText("open", tmp, errno);
  std::string err = writeAll(fd, data, tmp);
  // Flushed before the rename so that a crash leaves the old or the new content, never a torn file.
  if (err.empty() && ::fsync(fd) != 0) err = errnoText("sync", tmp, errno);
  if (::close(fd) != 0 && err.empty()) err = errnoText("close", tmp, errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = errnoText("rename", tmp + " " + path, errno);
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which cannot be undone
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return cleanPath(joined);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab = joinPath(a, b);
  return joinPath(ab, c);
}

std::string dirName(std::string_view p) {
  size_t slash = p.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash + 1));
}

bool isRegularFileOrOther(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::string& path) {
  // A blank path names nothing, even where the look-up of "  " would find a file of that name.
  if (trimSpace(path).empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::string{} : errnoText("mkdir", path, ENOTDIR);
  }
  std::string clean = cleanPath(path);
  std::string parent = dirName(clean);
  if (parent != clean && parent != "." && parent != "/") {
    std::string err = makeDirs(parent, mode);
    if (!err.empty()) return err;
  }
  if (::mkdir(clean.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    // Another task may have made it meanwhile.
    if (e == EEXIST && isDirectory(clean)) return {};
    return errnoText("mkdir", path, e);
  }
  return {};
}

}  // namespace vt
