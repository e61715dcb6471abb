// Log sinks that keep what the process-wide logger writes, for tests to look at.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vt::test {

// Installs itself as the sink while it lives (then puts the previous one back) and keeps the text.
class CapturedLog : public LogSink {
 public:
  CapturedLog() {
    prev_ = setLogSink(std::shared_ptr<LogSink>(this, [](LogSink*) {}));
  }
  ~CapturedLog() override { setLogSink(prev_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::shared_ptr<LogSink> prev_;
};

// Keeps each line; the test installs it with setLogSink and puts the previous sink back.
class LogLines : public LogSink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // How many lines hold part.
  int count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  bool contains(std::string_view part) { return count(part) > 0; }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a LogLines as the sink while it lives, then puts the previous sink back.
struct LogCapture {
  LogCapture() = default;
  ~LogCapture() { setLogSink(previous); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() { return sink->lines(); }

  std::shared_ptr<LogLines> sink = std::make_shared<LogLines>();
  std::shared_ptr<LogSink> previous = setLogSink(sink);
};

}  // namespace vt::test
