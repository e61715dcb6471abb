// Process-wide line logger. Each call writes one line: "yyyy/mm/dd hh:mm:ss message\n" in local
// time. Until a sink is installed (the rotating tray log), lines go to standard error.
// The logger's lock is the innermost lock of the program: logging is allowed while holding any other.
// Sinks are written under it, so that a last line (logLastLine) is the last one a sink receives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vt {

// Where finished lines go. Implementations must be safe to call from any thread and must not log.
class LogSink {
public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;  // a whole line including its line feed
};

// Installs the sink (nullptr returns to standard error). Returns the previous one.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// Logs one line; the message gets the time prefix and a trailing line feed.
void logLine(std::string_view message);

// Logs one line as the last the installed sink receives: later lines go to standard error until a
// sink is installed again. For the line that ends a log whose process is about to end, when other
// threads may still be logging.
void logLastLine(std::string_view message);

// printf-style formatting into a std::string ("%q" is not supported: quote with quoteQ).
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs strf(fmt, ...).
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The prefix "yyyy/mm/dd hh:mm:ss " for the current local time.
std::string logTimePrefix();

}  // namespace vt
