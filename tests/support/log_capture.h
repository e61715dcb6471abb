// Log sinks that keep what the process-wide logger writes, for tests to look at.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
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

// Takes over the process's standard error descriptor while it lives, so that a test sees what
// reaches it by any way: the logger's lines when no sink is installed (after a last line, say)
// as well as anything written there directly. What it caught is passed on to the real standard
// error when it ends, so that nothing is hidden from the test's own output.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/vt-stderr-XXXXXX";
    file_ = ::mkstemp(path);
    if (file_ < 0) throw std::runtime_error("no temporary file to catch standard error in");
    ::unlink(path);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    const std::string caught = text();
    (void)!::write(STDERR_FILENO, caught.data(), caught.size());
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to standard error so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace vt::test
