/*
 * Re-reads pw_expiry.json on an interval, shows or hides the Change Password menu item by its
 * enabled flag, and asks pwReminderDue whether a reminder is due, given the time of the last one
 * in app.selfService.lastPwToastAt. A stale password takes precedence over expiry. Otherwise
 * reminders start once daysLeft is within leadDays and repeat every 4 h when urgent and every 20 h
 * otherwise. doChangePassword asks the local agent for a change address and opens it.
 */
#include "features/selfservice/password_expiry.h"

#include "services/app.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/agent_access.h"
#include "features/selfservice/user_output.h"
#include "services/notifications.h"

namespace vt {

namespace {

constexpr Duration kStaleEvery = 4h;
constexpr Duration kUrgentEvery = 4h;
constexpr Duration kNormalEvery = 20h;
constexpr std::chrono::seconds kChangeTimeout{30};
constexpr size_t kPwExpiryReplyCap = 64u << 10;
constexpr const char* kChangeTitle = "Change Password";

// Negative days read as expired, 0 as today, 1 as tomorrow; 5 gives "Your password expires in 5
// days…".
std::string expiryText(int64_t daysLeft) {
  if (daysLeft < 0)
    return "Your password has expired. Open the tray menu → RMM → Change Password to set a new one.";
  if (daysLeft == 0) return "Your password expires today. Open the tray menu → RMM → Change Password.";
  if (daysLeft == 1) return "Your password expires tomorrow. Open the tray menu → RMM → Change Password.";
  return "Your password expires in " + std::to_string(daysLeft) +
         " days. Open the tray menu → RMM → Change Password.";
}

bool cadencePassed(std::optional<MonoTime> last, MonoTime now, Duration every) {
  // With no previous reminder it is due at once; exactly `every` since the last one also counts as
  // passed.
  return !last || now - *last >= every;
}

// Decodes member by member so that a damaged file keeps what was decoded before the damage.
void decodePartly(const json::Json& obj, PwExpiryState& s, std::string& err) {
  json::Fields f(obj, err);
  decodeFields(f, s);
}

}  // namespace

PwExpiryState readPwExpiry(App& app) {
  PwExpiryState s;
  // A missing or oversized file gives the default state: enabled false, so the menu item is hidden
  // and no reminder shows.
  auto text = readFileBounded(app.paths.pwExpiryPath, kAgentFileMaxBytes);
  if (!text) return s;
  const json::Json v = json::parseValue(*text);
  if (!v.is_object()) return s;
  std::string err;
  decodePartly(v, s, err);
  // A partly decoded file can still set enabled, which shows the item, yet without a clean decode
  // no reminder is due.
  s.hasExpiry = err.empty() && !trimSpace(s.expiresAt).empty();
  return s;
}

std::optional<PwReminder> pwReminderDue(const PwExpiryState& state, std::optional<MonoTime> last,
                                        MonoTime now) {
  if (state.passwordStale) {
    if (!cadencePassed(last, now, kStaleEvery)) return std::nullopt;
    return PwReminder{"Password out of sync",
                      "Your password was changed outside the system. Open the tray menu and use Change "
                      "Password to re-sync it everywhere."};
  }
  // With leadDays 14 and urgentDays 3: daysLeft 15 gives nothing, 10 repeats every 20 h, and 2 or
  // -1 (expired) repeats every 4 h.
  if (state.daysLeft > state.leadDays) return std::nullopt;
  const Duration every = state.daysLeft <= state.urgentDays ? kUrgentEvery : kNormalEvery;
  if (!cadencePassed(last, now, every)) return std::nullopt;
  return PwReminder{"Password expiring", expiryText(state.daysLeft)};
}

void maybePwToast(App& app, const PwExpiryState& state) {
  const MonoTime now = app.clock.mono();
  auto due = pwReminderDue(state, app.selfService.lastPwToastAt, now);
  if (!due) return;
  // Moved even when the throttle drops the notice: a dropped reminder waits for the next cadence.
  app.selfService.lastPwToastAt = now;
  showNotification(app, due->title, due->text);
}

void watchPwExpiry(App& app) {
  while (!app.stop.stopRequested()) {
    const PwExpiryState state = readPwExpiry(app);
    // The item is only touched when it converts to true.
    if (systray::Item item = app.menu.changePasswordMenuItem) {
      if (state.enabled)
        item.show();
      else
        item.hide();
    }
    if (state.enabled && state.hasExpiry) maybePwToast(app, state);
    // A false return from app.sleep ends the watcher.
    if (!app.sleep(app.intervals.passwordExpiry)) return;
  }
}

void doChangePassword(App& app) {
  // The agent is expected to answer this command with the change address as the whole body.
  localctl::AgentRequest built = localctl::NewAgentRequest(
      "POST", "/run-command", std::string(R"({"cmd":"__PW_CHANGE_URL__"})"), ipc::agentAccess(app));
  if (!built.ok()) {
    showOutcomeNotification(app, kChangeTitle, "failed: " + built.error);
    return;
  }
  built.request.timeout = kChangeTimeout;
  built.request.maxBody = kPwExpiryReplyCap;
  const HttpResponse resp = app.http.send(built.request);
  if (!resp.ok()) {
    showOutcomeNotification(app, kChangeTitle, "failed: agent not responding on localhost:48620");
    return;
  }
  const std::string text = trimSpace(resp.body);
  if (resp.status >= 200 && resp.status <= 299 && hasPrefix(text, "https://")) {
    // The address carries a one-time session: it is opened, never logged or shown.
    openWebURL(app, text, kChangeTitle);
    return;
  }
  // An empty answer is told by its status line, with the reason phrase the agent sent; any
  // other answer is shown as one short line.
  showOutcomeNotification(
      app, kChangeTitle,
      oneLineExcerpt(text.empty() ? std::to_string(resp.status) + " " + resp.reason : text));
}

}  // namespace vt
