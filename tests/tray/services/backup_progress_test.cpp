/*
 * Checks how backup_progress.json in the install directory becomes the Backup Now menu item.
 * readBackupProgressFile parses the file and returns nothing for a missing, damaged, null,
 * oversized or finished one. formatBytes renders the byte counts. refreshBackupProgress puts
 * percent and sizes in the item's title only while the show_backup_progress switch is on and a
 * backup is running; otherwise it restores the idle title and tooltip.
 */
#include "services/backup_progress.h"

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "services/builtin_menu.h"
#include "support/fakes.h"
#include "support/files.h"

namespace vt {
namespace {

TEST(BackupProgress, FormatBytes) {
  struct Case {
    int64_t count;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1'048'576, "1.0 MB"},
      {1'610'612'736, "1.5 GB"},
      {5'368'709'120, "5.0 GB"},
      {10'737'418'240, "10.0 GB"},
      {1'125'899'906'842'624, "1.0 PB"},
      {1'152'921'504'606'846'976, "1.0 EB"},
      {INT64_MAX, "8.0 EB"},
      {-5, "-5 B"},
  };
  // Below 1024 the count is printed as plain bytes, and above that with one decimal in steps of
  // 1024 up to EB; INT64_MAX reads 8.0 EB, and negative counts stay in plain bytes.
  for (const auto& tc : cases) EXPECT_EQ(formatBytes(tc.count), tc.want) << tc.count;
}

TEST(BackupProgress, BackupNowItem) {
  const std::string idleTitle = "Backup Now", idleTip = "Queue an immediate backup";
  enum Switch { Absent, NoKey, Off, On };
  struct Case {
    const char* name;
    Switch sw;
    const char* file;  // null: no file
    std::string title, tooltip;
  } cases[] = {
      {"running with total", On,
       R"({"phase":"uploading","percent":42,"bytes_done":1610612736,"bytes_total":10737418240,"message":"3 of 9 folders"})",
       "Backup: 42% — 1.5 GB / 10.0 GB", "Backup in progress: uploading\n3 of 9 folders"},
      {"no total", On, R"({"phase":"scanning","percent":5,"bytes_done":2048,"bytes_total":0})",
       "Backup: 5% — 2.0 KB", "Backup in progress: scanning\n"},
      {"percent unclamped", On, R"({"percent":120,"bytes_done":10})", "Backup: 120% — 10 B",
       "Backup in progress: \n"},
      {"capitalised phase is running", On, R"({"phase":"Complete","percent":100,"bytes_done":1})",
       "Backup: 100% — 1 B", "Backup in progress: Complete\n"},
      {"percent zero", On, R"({"phase":"uploading","percent":0,"bytes_done":99})", idleTitle, idleTip},
      {"finished", On, R"({"phase":"complete","percent":100})", idleTitle, idleTip},
      {"restore finished", On, R"({"phase":"restore_complete","percent":100})", idleTitle, idleTip},
      {"restore failed", On, R"({"phase":"restore_error","percent":50})", idleTitle, idleTip},
      {"switch off", Off, R"({"phase":"uploading","percent":42})", idleTitle, idleTip},
      {"no switch key", NoKey, R"({"phase":"uploading","percent":42})", idleTitle, idleTip},
      {"no visibility map", Absent, R"({"phase":"uploading","percent":42})", idleTitle, idleTip},
      {"odd type", On, R"({"phase":"uploading","percent":"42"})", idleTitle, idleTip},
      {"damaged", On, R"({"phase":"upl)", idleTitle, idleTip},
      {"empty", On, "", idleTitle, idleTip},
      {"null", On, "null", idleTitle, idleTip},
      {"missing", On, nullptr, idleTitle, idleTip},
  };
  for (const auto& tc : cases) {
    test::TestApp t;
    App& app = *t.app;
    // Building the built-in menu first creates menuBackup, which the refresh retitles.
    buildBuiltinMenu(app, false);
    if (tc.file) t.writeInstallFile("backup_progress.json", tc.file);
    // stateMu is held across refreshBackupProgress, which is called here with the lock already
    // taken.
    std::lock_guard lock(app.stateMu);
    if (tc.sw != Absent) {
      app.trayConfig.builtinVisibility.emplace();
      if (tc.sw != NoKey) (*app.trayConfig.builtinVisibility)["show_backup_progress"] = tc.sw == On;
    }
    // A previous refresh left a progress line; every refresh sets the item afresh.
    app.menu.menuBackup.setTitle("Backup: 1% — 1 B");
    refreshBackupProgress(app);
    auto snap = t.tray.snapshot();
    // The snapshot is searched by title, so the item is looked up under whatever title the refresh
    // just set.
    auto* item = snap.find(app.menu.menuBackup.title());
    ASSERT_TRUE(item) << tc.name;
    EXPECT_EQ(item->title, tc.title) << tc.name;
    EXPECT_EQ(item->tooltip, tc.tooltip) << tc.name;
  }
}

TEST(BackupProgress, FinishedOrBrokenFilesReadAsNothing) {
  test::TestApp t;
  EXPECT_FALSE(readBackupProgressFile(*t.app));
  t.writeInstallFile("backup_progress.json", R"({"phase":"error","percent":3})");
  // An "error" phase reads as finished, while an active phase with a negative byte count and an
  // unknown key is still accepted.
  EXPECT_FALSE(readBackupProgressFile(*t.app));
  t.writeInstallFile("backup_progress.json",
                     R"({"phase":"verifying","percent":3,"bytes_done":-1,"extra":{}})");
  auto p = readBackupProgressFile(*t.app);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->phase, "verifying");
  EXPECT_EQ(p->bytesDone, -1);
  t.writeInstallFile("backup_progress.json",
                     test::paddedPast(R"({"phase":"verifying","percent":4})", kAgentFileMaxBytes));
  EXPECT_FALSE(readBackupProgressFile(*t.app)) << "a file past the cap reads as none";
}

}  // namespace
}  // namespace vt
