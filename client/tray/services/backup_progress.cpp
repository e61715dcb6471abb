/*
 * Shows a running backup's progress on the Backup Now item. readBackupProgressFile passes the
 * progress file through the tick-file cache with a decoder that drops unreadable, undecodable and
 * finished records. refreshBackupProgress runs under stateMu and shows that progress only when the
 * tray policy's show_backup_progress switch is on.
 */
#include "services/backup_progress.h"

#include "base/fileutil.h"
#include "base/log.h"
#include "services/app.h"

namespace vt {

namespace {

bool finishedPhase(const std::string& phase) {
  return phase == "complete" || phase == "error" || phase == "restore_complete" || phase == "restore_error";
}

bool showBackupProgressLocked(const App& app) {
  const auto& vis = app.trayConfig.builtinVisibility;
  // An absent visibility map or a missing key counts as off, so progress stays hidden by default.
  if (!vis) return false;
  auto it = vis->find("show_backup_progress");
  return it != vis->end() && it->second;
}

}  // namespace

std::optional<TrayBackupProgress> readBackupProgressFile(App& app) {
  return app.tickFiles.backupProgress.get(
      app.paths.backupProgressPath, kAgentFileMaxBytes, app.clock.mono(),
      [](std::optional<std::string> text) -> std::optional<TrayBackupProgress> {
        if (!text) return std::nullopt;
        TrayBackupProgress p;
        if (!json::decodeOwned(std::move(*text), p).empty()) return std::nullopt;
        if (finishedPhase(p.phase)) return std::nullopt;
        return p;
      });
}

std::string formatBytes(int64_t count) {
  constexpr int64_t unit = 1024;
  if (count < unit) return strf("%lld B", static_cast<long long>(count));
  int64_t div = unit;
  int exp = 0;
  // Divides once more per unit while the quotient is still at least 1024, capped at index 5 ('E').
  // For 1536 the loop never runs (div 1024, exp 0), giving 1.5 KB; for 10·2^30 it ends at div
  // 2^30, exp 2, giving 10.0 GB.
  for (int64_t n = count / unit; n >= unit && exp < 5; n /= unit) {
    div *= unit;
    ++exp;
  }
  return strf("%.1f %cB", static_cast<double>(count) / static_cast<double>(div), "KMGTPE"[exp]);
}

void refreshBackupProgress(App& app) {
  auto item = app.menu.menuBackup;
  auto progress = readBackupProgressFile(app);
  // A zero percent keeps the idle title, as a missing or finished file does.
  if (showBackupProgressLocked(app) && progress && progress->percent > 0) {
    const long long pct = progress->percent;
    if (progress->bytesTotal > 0)
      item.setTitle(strf("Backup: %lld%% — %s / %s", pct, formatBytes(progress->bytesDone).c_str(),
                         formatBytes(progress->bytesTotal).c_str()));
    else
      item.setTitle(strf("Backup: %lld%% — %s", pct, formatBytes(progress->bytesDone).c_str()));
    item.setTooltip("Backup in progress: " + progress->phase + "\n" + progress->message);
    return;
  }
  item.setTitle("Backup Now");
  item.setTooltip("Queue an immediate backup");
}

}  // namespace vt
