// Connect and disconnect notices for drives that change on their own, and the coalesced redraw
// of the drive rows after the tray's own actions.
#pragma once

#include "base/clock.h"

namespace vt {
struct App;

inline constexpr Duration cloudDriveNoticeInterval = 120s;
inline constexpr Duration cloudDriveMenuRefreshDelay = 350ms;

// Compares each drive's mounted flag with the previous reading and announces the changes (not on
// the first reading). The notices are posted on a task of their own, after the memory is updated.
void checkCloudDriveTransitions(App& app);
// Asks for one redraw of the drive rows 350 ms from now; a burst gives one redraw. Returns at once.
void requestCloudDriveMenuRefresh(App& app);
// The redraw itself (run by the coordinator): transition check, then the menus that show drives.
void refreshCloudDriveMenu(App& app);

}  // namespace vt
