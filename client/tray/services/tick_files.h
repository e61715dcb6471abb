// The agent's files the refresh reads on every tick, decoded once per change of the file rather
// than once per tick (see base/file_memo.h for when a file counts as unchanged).
#pragma once

#include <optional>
#include <string>

#include "base/file_memo.h"
#include "services/backup_progress.h"
#include "services/status.h"

namespace vt {

// status.json as read: not found, damaged (with the decoder's error) or decoded.
struct StatusFileRead {
  bool found = false;
  std::string error;
  AgentStatus status;
};

struct TickFiles {
  FileMemo<StatusFileRead> status;
  FileMemo<std::optional<TrayNetbirdStatus>> netbird;
  FileMemo<std::optional<TrayBackupProgress>> backupProgress;
  FileWatch trayConfig;  // touched only by loadTrayConfig, which never runs twice at once
};

}  // namespace vt
