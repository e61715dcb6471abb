// The rotating tray log: the process-wide logger's file once start-up has opened it. The file is
// capped (5 MiB for the tray); a write that would pass the cap moves the file to "<path>.1" and
// starts a fresh one. A file already over the cap at start is cut to its last maxBytes bytes.
//
// Its mutex is the innermost lock of the program: any task may log while holding any other lock,
// and nothing else is locked while it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "base/log.h"

namespace vt {
struct App;

class TrayLogWriter final : public LogSink {
 public:
  TrayLogWriter(std::string path, int64_t maxBytes, int fd, int64_t size)
      : path_(std::move(path)), maxBytes_(maxBytes), fd_(fd), size_(size) {}
  ~TrayLogWriter() override;
  TrayLogWriter(const TrayLogWriter&) = delete;
  TrayLogWriter& operator=(const TrayLogWriter&) = delete;

  // The logger's output: a failed write loses the line without notice.
  void write(std::string_view line) override;
  // Appends data (rotating first when it would pass the cap). Returns the bytes written; ec is set
  // on failure (a rotation failure writes nothing).
  size_t write(std::string_view data, std::error_code& ec);
  // Closes the current file; later writes fail. Fails when there is no open file.
  std::error_code close();

  const std::string& path() const { return path_; }
  int64_t maxBytes() const { return maxBytes_; }
  int64_t size();

 private:
  std::error_code rotate();  // with mu_ held

  std::mutex mu_;
  std::string path_;
  int64_t maxBytes_;
  int fd_;
  int64_t size_;
};

struct TrayLogOpenResult {
  std::shared_ptr<TrayLogWriter> writer;
  std::error_code error;
  std::string text;  // what failed and why
};

// Opens the log at path with a cap of maxMB MiB (0 or less counts as 1).
TrayLogOpenResult newTrayLogWriter(const std::string& path, int maxMB);
// Rewrites the file so that it holds only its last maxBytes bytes; size is its current size.
std::error_code trimTrayLogTail(const std::string& path, int64_t size, int64_t maxBytes);
// The "Open Logs Folder" action: selects the tray log in its folder.
void openTrayLogs(App& app);

}  // namespace vt
