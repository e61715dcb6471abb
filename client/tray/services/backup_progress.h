// A running backup's progress (backup_progress.json) shown on the "Backup Now" item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace vt {

struct App;

struct TrayBackupProgress {
  std::string hostname;    // hostname
  std::string phase;       // phase
  int64_t percent = 0;     // percent
  int64_t bytesDone = 0;   // bytes_done
  int64_t bytesTotal = 0;  // bytes_total (0 or less: not reported)
  std::string message;     // message
  std::string updated;     // updated
};

inline void decodeFields(json::Fields& f, TrayBackupProgress& p) {
  f("hostname", p.hostname)("phase", p.phase)("percent", p.percent)("bytes_done", p.bytesDone)(
      "bytes_total", p.bytesTotal)("message", p.message)("updated", p.updated);
}

// Reads backup_progress.json afresh; nothing when it is unreadable, undecodable or finished.
std::optional<TrayBackupProgress> readBackupProgressFile(App& app);
// Retitles the Backup Now item from the file and the display switch. The caller holds stateMu.
void refreshBackupProgress(App& app);
// "1023 B", "1.5 KB", "10.0 GB" (multiples of 1024).
std::string formatBytes(int64_t count);

}  // namespace vt
