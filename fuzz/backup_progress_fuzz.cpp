// backup_progress.json, shown in the Backup Now item's title while a backup runs.
#include <mutex>

#include "fuzz_support.h"
#include "services/backup_progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::App& app = *vt::fuzz::app().app;
  {
    // Turns show_backup_progress on, creating the visibility map when absent, so the refresh below
    // does its work. It runs every time because the app is shared across inputs.
    std::lock_guard lock(app.stateMu);
    if (!app.trayConfig.builtinVisibility) app.trayConfig.builtinVisibility.emplace();
    (*app.trayConfig.builtinVisibility)["show_backup_progress"] = true;
  }
  vt::fuzz::writeFile(app.paths.backupProgressPath, vt::fuzz::text(data, size));
  (void)vt::readBackupProgressFile(app);
  // The lock is taken again here because refreshBackupProgress runs with stateMu held.
  std::lock_guard lock(app.stateMu);
  vt::refreshBackupProgress(app);
  return 0;
}
