#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace vt {
namespace {

// The only mutable process-wide state of the program: the log sink and its lock.
std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<LogSink>& sinkSlot() {
  static std::shared_ptr<LogSink> sink;
  return sink;
}

std::string vstrf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(sinkMu());
  auto old = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return old;
}

std::string logTimePrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = logTimePrefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(sinkMu());
    sink = sinkSlot();
    if (!sink) {
      // Written under the lock so that lines from several threads never interleave.
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      return;
    }
  }
  sink->write(line);
}

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrf(fmt, ap);
  va_end(ap);
  return s;
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrf(fmt, ap);
  va_end(ap);
  logLine(s);
}

}  // namespace vt
