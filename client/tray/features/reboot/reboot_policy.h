// Reboot policy from the server, reboot-now and deferrals.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace vt {
struct App;

// A deferral prepared but not yet accepted by the server (reboot_deferral_pending.json). Its
// client_request_id lets the server recognise a retry of the same deferral.
struct rebootDeferralPending {
  std::string requirementID;    // requirement_id
  std::string clientRequestID;  // client_request_id: "reboot-" + 32 lower-case hex digits
  std::string requestedAt;      // requested_at: RFC 3339 UTC with fraction
  int64_t durationMinutes = 0;  // duration_minutes
};

inline void decodeFields(json::Fields& f, rebootDeferralPending& p) {
  f("requirement_id", p.requirementID)("client_request_id", p.clientRequestID)("requested_at", p.requestedAt)(
      "duration_minutes", p.durationMinutes);
}

// The largest policy reply read (256 KiB); a longer one is refused.
inline constexpr size_t kRebootPolicyReplyCap = 262'144;

// Called by the refresh loop on every tick; fetches at most once a minute. Takes stateMu itself.
void refreshRebootPolicy(App& app);
void handleRebootNeeded(App& app);
// index: the deferral slot (0, 1 or 2).
void handleRebootDefer(App& app, int index);

// Returns the stored record when it is for the same requirement and length, else a new one
// written to the pending file. error is empty on success; on a write failure the new record is
// returned with the error. Concurrent callers are serialised so that they share one identifier.
struct RebootPendingResult {
  rebootDeferralPending pending;
  std::string error;
};
RebootPendingResult loadOrCreateRebootPending(App& app, const std::string& requirementID,
                                              int64_t durationMinutes);

// "reboot-" followed by 16 random bytes in lower-case hex. error is empty on success.
struct RebootRequestID {
  std::string id;
  std::string error;
};
RebootRequestID newRebootClientRequestID();
}  // namespace vt
