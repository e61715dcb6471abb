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

namespace {

std::string timedLine(std::string_view message) {
  std::string line = logTimePrefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

// With sinkMu held, so that lines from several threads never interleave and none is written to a
// sink after its last line.
void writeLocked(const std::string& line) {
  if (const std::shared_ptr<LogSink>& sink = sinkSlot()) {
    sink->write(line);
  } else {
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace

void logLine(std::string_view message) {
  const std::string line = timedLine(message);
  std::lock_guard lock(sinkMu());
  writeLocked(line);
}

void logLastLine(std::string_view message) {
  const std::string line = timedLine(message);
  std::shared_ptr<LogSink> done;  // let go of after the lock
  std::lock_guard lock(sinkMu());
  writeLocked(line);
  done = std::move(sinkSlot());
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
