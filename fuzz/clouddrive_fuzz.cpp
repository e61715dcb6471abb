// The agent's cloud-drive files and replies: clouddrive_status.json and roaming_status.json (each
// input is written to both; the fixtures of each fill the one they fit), read by the menu rows,
// the popover rows, the settings chooser, the action waiter and the transition notices; and the
// agent's replies to Show Folder and to a failed action.
#include <cstdio>
#include <cstdlib>

#include "features/clouddrive/drive_actions.h"
#include "services/drive_status.h"
#include "features/clouddrive/menu_rows.h"
#include "features/clouddrive/popover_rows.h"
#include "features/clouddrive/settings.h"
#include "features/clouddrive/show_folder.h"
#include "features/clouddrive/transitions.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::App& app = *vt::fuzz::app().app;
  const std::string s(vt::fuzz::text(data, size));
  const bool unlocked = size % 2 == 1;

  vt::fuzz::writeFile(app.paths.cloudDriveStatusPath, s);
  vt::fuzz::writeFile(app.paths.roamingStatusPath, s);

  const vt::CloudDriveSnaps snaps = vt::decodeCloudDriveSnaps(std::string(s));
  (void)vt::cloudDriveMenuRows(app, unlocked);
  vt::CloudDrivePopoverSink sink{[](const std::string&, const std::string&, int) {},
                                 [](const std::string&, const std::string&, const std::string&, int, bool,
                                    bool, bool, std::function<void()>) {},
                                 [] {}};
  vt::addCloudDrivePopoverRows(app, 1, unlocked, sink);
  vt::checkCloudDriveTransitions(app);

  // Every chooser entry names exactly its own drive.
  const auto labels = vt::cloudDriveSettingsDriveLabels(snaps.drives);
  for (size_t i = 0; i < labels.size(); ++i) {
    if (vt::cloudDriveChosenIndex(labels, labels[i]) != i) {
      std::fprintf(stderr, "chooser entry %zu does not name its own drive\n", i);
      std::abort();
    }
  }
  for (const auto& d : snaps.drives) {
    (void)vt::cloudDriveSettingsSummary(d);
    (void)vt::cloudDriveSettingsActions(d);
    (void)vt::cloudDriveErrorHint(d.lastError);
    vt::DriveWaitMemory memory;
    for (const char* label : {"connecting", "disconnecting", "working"})
      (void)vt::cloudDriveWaitPass(memory, snaps, d.id, label, std::chrono::seconds(30));
  }

  (void)vt::parseCloudDriveMountPoint(s);
  (void)vt::cloudDriveActionFailureMessage("Disconnect", "__CLOUD_DRIVE_UNMOUNT__d1", s);
  (void)vt::cloudDriveActionFailureMessage("Connect", "__CLOUD_DRIVE_MOUNT__d1", s);
  vt::fuzz::settle();
  return 0;
}
