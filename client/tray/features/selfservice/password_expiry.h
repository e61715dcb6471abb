// Password-expiry reminders from pw_expiry.json and the change-password action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace vt {
struct App;

struct PwExpiryState {
  bool enabled = false;        // enabled
  int64_t leadDays = 0;        // lead_days
  int64_t urgentDays = 0;      // urgent_days
  std::string username;        // username
  std::string expiresAt;       // expires_at
  int64_t daysLeft = 0;        // days_left
  bool passwordStale = false;  // password_stale
  bool hasExpiry = false;      // derived: decoded cleanly and expires_at not blank
};

inline void decodeFields(json::Fields& f, PwExpiryState& s) {
  f("enabled", s.enabled)("lead_days", s.leadDays)("urgent_days", s.urgentDays)("username", s.username)(
      "expires_at", s.expiresAt)("days_left", s.daysLeft)("password_stale", s.passwordStale);
}

PwExpiryState readPwExpiry(App& app);

struct PwReminder {
  std::string title, text;
};
// The reminder due now, if any, given the time of the last one (none yet: empty).
std::optional<PwReminder> pwReminderDue(const PwExpiryState& state, std::optional<MonoTime> last,
                                        MonoTime now);
// Shows at most one reminder and moves lastPwToastAt when it does.
void maybePwToast(App& app, const PwExpiryState& state);
// Every 15 minutes (the first pass at once): the item follows `enabled`, reminders fall due.
void watchPwExpiry(App& app);

void doChangePassword(App& app);

}  // namespace vt
