/*
 * Refreshes the tray's contextual items and the Diagnostics info rows from the last agent status,
 * the agent config, the clock and the environment. updateContextualItemsLocked shows or hides the
 * update, reboot, three deferral slots and restart-agent items, and sets their titles and
 * tooltips. updateInfoPanelLocked rewrites the host, user, IP, OS, agent, server, check-in, VPN
 * and transport rows. Both copy app.lastStatus into a local before writing any title, and the
 * deferral titles use rebootDurationLabel.
 */
#include "services/contextual.h"

#include "services/app.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/menu_icons.h"
#include "services/status.h"

namespace vt {

// Picks the largest unit that divides evenly: 2880 gives "2 day(s)", 120 gives "2 hour(s)", 90
// gives "90 minutes", and 0 gives "0 day(s)" because 0 divides by 1440.
std::string rebootDurationLabel(int64_t minutes) {
  const long long m = minutes;
  if (m % 1440 == 0) return strf("%lld day(s)", m / 1440);
  if (m % 60 == 0) return strf("%lld hour(s)", m / 60);
  return strf("%lld minutes", m);
}

void updateContextualItemsLocked(App& app) {
  // While menuV2Active is set, none of these items is touched.
  if (app.menuV2Active.load()) return;
  const AgentStatus s = app.lastStatus;
  auto& m = app.menu;

  if (upgradePending(app, &s)) {
    m.menuUpdate.setTitle("\u2191 Update available → " + targetAgentVersion(app, &s) +
                          " (click to trigger now)");
    m.menuUpdate.setTooltip(
        "Agent is behind the server's target version. Click to trigger a sync / self-update.");
    m.menuUpdate.show();
  } else {
    m.menuUpdate.hide();
  }

  if (s.rebootRequired) {
    m.menuReboot.setTitle(s.hardDeadline.empty() ? std::string("Reboot required — click to restart now")
                                                 : "Reboot required by " + s.hardDeadline + " — restart now");
    m.menuReboot.setTooltip(trimSpace(s.rebootMessage + " " + s.impact));
    m.menuReboot.show();
  } else {
    m.menuReboot.hide();
  }

  // The slots are filled only when all three items exist. Slot i shows option i only while a
  // reboot is required and can be deferred, so with two options the third slot is hidden.
  if (m.menuDefer1h && m.menuDefer7pm && m.menuDeferTomorrow) {
    systray::Item slots[] = {m.menuDefer1h, m.menuDefer7pm, m.menuDeferTomorrow};
    for (size_t i = 0; i < 3; ++i) {
      if (s.rebootRequired && s.canDefer && s.deferralOptionsMinutes.size() > i) {
        slots[i].setTitle(strf("  Defer %s (%lld remaining)",
                               rebootDurationLabel(s.deferralOptionsMinutes[i]).c_str(),
                               static_cast<long long>(s.remainingDefers)));
        slots[i].setTooltip("Defers this reboot without changing its hard deadline");
        slots[i].show();
      } else {
        slots[i].hide();
      }
    }
  }

  // Restart Agent Now shows only when a check-in age was found and exceeds serverUnreachableAfter;
  // with no check-in found it stays hidden.
  const CheckinAge checkin = checkinAgeFrom(s, app.clock.now());
  if (checkin.found && checkin.age > serverUnreachableAfter)
    m.menuRestartAgentNow.show();
  else
    m.menuRestartAgentNow.hide();
}

namespace {

std::string orDash(const std::string& v) { return v.empty() ? "—" : v; }

}  // namespace

void updateInfoPanelLocked(App& app) {
  const AgentConfig cfg = app.agentConfig;
  const AgentStatus s = app.lastStatus;
  auto& m = app.menu;

  m.menuHost.setTitle("Host: " + orDash(cfg.hostname));
  std::string user = s.primaryUser;
  // A status with no primary user falls back to USER, then to USERNAME, then to the dash.
  if (user.empty()) user = app.env.get("USER");
  if (user.empty()) user = app.env.get("USERNAME");
  m.menuUser.setTitle("User: " + orDash(user));
  m.menuIP.setTitle("IP: " + orDash(s.lanIP));
  // An empty OS shows the fixed "darwin/amd64" rather than a dash.
  m.menuOS.setTitle("OS: " + (s.os.empty() ? std::string("darwin/amd64") : s.os));
  m.menuAgentVersion.setTitle("Agent: " + orDash(s.EffectiveVersion()));
  m.menuServer.setTitle("Server: " + orDash(cfg.serverURL));

  std::string checkin;
  // The check-in row prefers a humanized age such as "5m ago", then the raw lastCheckin text, then
  // s.updated.
  if (const CheckinAge age = checkinAgeFrom(s, app.clock.now()); age.found)
    checkin = humanizeDuration(age.age) + " ago";
  else if (!s.lastCheckin.empty())
    checkin = s.lastCheckin;
  else
    checkin = s.updated;
  m.menuLastCheckin.setTitle("Last check-in: " + orDash(checkin));

  const auto nb = readNetbirdStatusFile(app);
  m.menuVPNStatus.setTitle(vpnStatusTitle(nb));
  // The VPN icon uses the active colour only when the status file was read and reports installed,
  // not suspended and connected.
  setMenuItemIconActive(m.menuVPN, "vpn", nb && nb->installed && !nb->suspended && nb->connected);

  std::string transport = "Transport: " + (s.transport.empty() ? std::string("none") : s.transport);
  if (!s.connected) transport += " (offline)";
  m.menuTransport.setTitle(transport);
}

}  // namespace vt
