/*
 * Keeps, per drive id, the last mounted flag seen and the times of the last connect and disconnect
 * notices, all in app.cloudDrive under transitionMu. checkCloudDriveTransitions compares a fresh
 * reading with that memory, collects notices under the lock and posts them on a separate task.
 * refreshCloudDriveMenu runs that check and then redraws the menus, and
 * requestCloudDriveMenuRefresh creates the refresh coordinator once and asks it for a delayed
 * refresh.
 */
#include "features/clouddrive/transitions.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "base/textfmt.h"
#include "services/app.h"
#include "services/drive_status.h"
#include "services/menu_refresh.h"
#include "services/notifications.h"

namespace vt {

namespace {

// True only when id has a notice time less than 120 s before now; an id never noticed gives false.
// A notice at 10 s with now at 100 s gives 90 < 120, true.
bool younger(const std::map<std::string, MonoTime>& times, const std::string& id, MonoTime now) {
  auto it = times.find(id);
  return it != times.end() && now - it->second < cloudDriveNoticeInterval;
}

}  // namespace

void checkCloudDriveTransitions(App& app) {
  CloudDriveSnaps snaps = readCloudDriveSnaps(app);
  // A failed reading leaves the memory untouched, so the next good reading is compared with the
  // last good one.
  if (!snaps.ok()) return;

  std::vector<std::pair<std::string, std::string>> notices;  // title, text
  {
    CloudDriveState& s = app.cloudDrive;
    std::lock_guard lock(s.transitionMu);
    // lastMounted is unset until the first good reading; that reading fills it and announces
    // nothing.
    const bool first = !s.lastMounted;
    if (first) s.lastMounted.emplace();
    const MonoTime now = app.clock.mono();
    for (const auto& d : snaps.drives) {
      auto& last = *s.lastMounted;
      auto it = last.find(d.id);
      const bool known = it != last.end();
      const bool previous = known && it->second;
      // Stored before the checks below, so a change that is not announced still updates the
      // memory; a drive first seen is only recorded.
      last[d.id] = d.mounted;
      if (first || !known || previous == d.mounted) continue;
      if (d.mounted) {
        // A connect within 120 s of either notice is silent, so a quick disconnect and reconnect
        // announces only the disconnect.
        if (younger(s.lastDisconnectNotice, d.id, now) || younger(s.lastConnectNotice, d.id, now)) continue;
        s.lastConnectNotice[d.id] = now;
        notices.emplace_back("Cloud Drive connected", d.name + " is now connected.");
      } else {
        // Only a recent disconnect notice holds a disconnect back, so one that follows a connect
        // notice is still announced.
        if (younger(s.lastDisconnectNotice, d.id, now)) continue;
        s.lastDisconnectNotice[d.id] = now;
        notices.emplace_back("Cloud Drive disconnected",
                             d.lastError.empty() ? d.name + " disconnected."
                                                 : d.name + " disconnected — " + oneLineExcerpt(d.lastError));
      }
    }
  }
  // osascript may take a while: neither the lock nor the caller (the refresh loop) waits for it.
  if (notices.empty()) return;
  // The notices are moved into the task; app is held by reference.
  app.go([&app, notices = std::move(notices)] {
    for (const auto& [title, text] : notices) showNotification(app, title, text);
  });
}

void requestCloudDriveMenuRefresh(App& app) {
  CloudDriveState& s = app.cloudDrive;
  // The first request from any thread builds the coordinator, which calls refreshCloudDriveMenu
  // after 350 ms; later requests reuse it.
  std::call_once(s.refresherOnce, [&] {
    s.refresher =
        newMenuRefreshCoordinator(app, cloudDriveMenuRefreshDelay, [&app] { refreshCloudDriveMenu(app); });
  });
  s.refresher->request();
}

void refreshCloudDriveMenu(App& app) {
  const MonoTime start = app.clock.mono();
  // The time is logged in the destructor, so it covers the check and the redraw however the
  // function ends.
  struct Elapsed {
    App& app;
    MonoTime start;
    ~Elapsed() {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(app.clock.mono() - start).count();
      logf("tray_menu_refresh kind=cloud_drive elapsed_ms=%lld", static_cast<long long>(ms));
    }
  } elapsed{app, start};
  checkCloudDriveTransitions(app);
  // With no redrawMenus set, only the transition check runs.
  if (app.cloudDrive.redrawMenus) app.cloudDrive.redrawMenus();
}

}  // namespace vt
