/*
 * Keeps the tray's reboot state in step with the server and acts on the user's reboot choices.
 * refreshRebootPolicy fetches the policy at most once a minute. Under stateMu it stores the policy
 * in rebootPolicyStatus, copies its reboot fields into lastStatus, and notifies once per
 * requirement ID. handleRebootDefer first saves a pending record holding a random client request
 * ID, so a retry of the same deferral reuses that ID, and then posts the deferral. After
 * acceptance it updates the remaining count, clears lastRebootPolicyFetch to force a fresh fetch,
 * and removes the record if it is still its own.
 */
#include "features/reboot/reboot_policy.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/app.h"
#include "services/config.h"
#include "services/contextual.h"
#include "services/dialogs.h"
#include "services/notifications.h"
#include "services/server_get.h"
#include "services/server_post.h"

namespace vt {
namespace {

// Minimum gap between two policy fetches; a failed fetch also waits this long.
constexpr auto kPolicyFetchEvery = 60s;
constexpr std::chrono::milliseconds kPolicyTimeout{20'000};

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The first JSON value of the body; what follows it is ignored. The body may have been cut at
// the cap, which leaves an unfinished document and so an error.
std::string decodeFirstValue(const std::string& body, AgentStatus& out) {
  // Rest::Ignored lets trailing bytes after the first complete value pass, while a body cut inside
  // that value fails here with the parser's message.
  json::Parsed p = json::parseText(body, {}, json::Rest::Ignored);
  if (!p.ok()) return p.parserMessage;
  return json::decodeParsed(std::move(p.value), out);
}

std::string rebootNotificationText(const AgentStatus& p) {
  std::string text = trimSpace(p.rebootMessage + " " + p.impact);
  if (!p.hardDeadline.empty()) text += " Deadline: " + p.hardDeadline;
  return trimSpace(text);
}

// A deferral's answer to the user's click.
void notifyAgent(App& app, const std::string& text) { showOutcomeNotification(app, "Vantor Agent", text); }

// A JSON number as an integer, fraction dropped, clamped to the integer range.
int64_t numberToInt(const json::Json& v) {
  // is_number_integer is also true for unsigned values, so they are excluded here and clamped
  // below instead.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    // Values above the int64 maximum, such as 2^64-1, become the maximum rather than wrapping
    // negative.
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  // Fractions are truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
  double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  // 9.2e18 lies just under 2^63 (about 9.223e18), so the cast below only ever sees values that
  // fit. Anything at or past the bound is clamped.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string encodePending(const rebootDeferralPending& p) {
  json::OrderedJson j;
  j["requirement_id"] = p.requirementID;
  j["client_request_id"] = p.clientRequestID;
  j["requested_at"] = p.requestedAt;
  j["duration_minutes"] = p.durationMinutes;
  return j.dump();
}

// False when the file is missing, exceeds the state file cap, or does not decode. Callers treat
// all three alike.
bool readPending(const std::string& path, rebootDeferralPending& out) {
  auto data = readFileBounded(path, kTrayStateFileMaxBytes);
  if (!data) return false;
  return json::decode(*data, out).empty();
}

// Removes the pending file once the server accepted clientRequestID. A record written meanwhile
// by another deferral (another length) is kept: dropping it would make its retry use a new id.
void removePendingIfOurs(App& app, const std::string& clientRequestID) {
  const std::string& path = app.paths.rebootDeferralPendingPath;
  // This is the same mutex loadOrCreateRebootPending holds, so the read, compare and unlink cannot
  // interleave with a new record being written.
  std::lock_guard lock(app.rebootPendingMu);
  rebootDeferralPending stored;
  // An unreadable or absent file falls through to the unlink, and a file already gone (ENOENT) is
  // not logged.
  if (readPending(path, stored) && stored.clientRequestID != clientRequestID) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    logf("reboot deferral pending cleanup failed: %s", errnoText("remove", path, errno).c_str());
}

}  // namespace

void refreshRebootPolicy(App& app) {
  std::string primaryUser;
  {
    std::lock_guard lock(app.stateMu);
    const MonoTime now = app.clock.mono();
    // A zero timestamp means never fetched, or a fetch was forced. Within the minute, the cached
    // policy's reboot fields are copied into lastStatus again and the menu items are updated,
    // without any network request.
    if (app.lastRebootPolicyFetch != MonoTime{} && now - app.lastRebootPolicyFetch < kPolicyFetchEvery) {
      app.lastStatus.setRebootFieldsFrom(app.rebootPolicyStatus);
      updateContextualItemsLocked(app);
      return;
    }
    // The timestamp is stamped before the request. A failed or rejected fetch therefore is not
    // retried until a minute later, and a concurrent caller skips instead of fetching twice.
    app.lastRebootPolicyFetch = now;
    // Copied while stateMu is held, because the request below runs unlocked.
    primaryUser = app.lastStatus.primaryUser;
  }

  const AgentConfig cfg = getConfig(app);
  // An unconfigured agent returns silently; the timestamp is already set, so the check repeats
  // once a minute.
  if (!serverGetConfigured(cfg)) return;
  // Header values come from agent-written files; a line break would smuggle in headers.
  if (hasLineBreak(cfg.apiKey) || hasLineBreak(cfg.hostname)) {
    logLine("reboot policy refresh skipped: api_key or hostname in config.json holds a line break");
    return;
  }

  ServerGet get;
  // The hostname is escaped, so a slash or other reserved character in it stays inside this single
  // path segment.
  get.path = "/api/reboot-policy/" + pathEscape(cfg.hostname);
  get.anyStatusBelow300 = true;
  get.timeout = kPolicyTimeout;
  get.maxBody = kRebootPolicyReplyCap;
  if (!primaryUser.empty()) {
    if (hasLineBreak(primaryUser))
      logLine("reboot policy refresh: primary_user holds a line break; X-Endpoint-Username left out");
    else
      get.headers.emplace_back("X-Endpoint-Username", primaryUser);
  }
  AgentStatus policy;
  const ServerGetReply got =
      getJSON(app, cfg, get, [&policy](const std::string& body) { return decodeFirstValue(body, policy); });
  switch (got.failure) {
    case ServerGetReply::Failure::none:
      break;
    case ServerGetReply::Failure::status:
      logf("reboot policy refresh rejected: http %ld", got.status);
      return;
    case ServerGetReply::Failure::body:
      logf("reboot policy response invalid: %s", oneLineExcerpt(got.error).c_str());
      return;
    // Any other failure kind, such as a transport error, is only logged. The next attempt comes
    // after the interval.
    default:
      logf("reboot policy refresh deferred: %s", oneLineExcerpt(got.text()).c_str());
      return;
  }

  bool notify = false;
  {
    std::lock_guard lock(app.stateMu);
    app.rebootPolicyStatus = policy;
    app.lastStatus.setRebootFieldsFrom(policy);
    // Notifies only when a reboot is required, the notice is due, the ID is non-empty and differs
    // from the last one notified. Each requirement is therefore announced once, even though every
    // fetch re-applies it.
    if (policy.rebootRequired && policy.notificationDue && !policy.requirementID.empty() &&
        policy.requirementID != app.lastNotifiedRebootRequirement) {
      app.lastNotifiedRebootRequirement = policy.requirementID;
      notify = true;
    }
    updateContextualItemsLocked(app);
  }
  if (notify) {
    std::string text = rebootNotificationText(policy);
    // text is captured by value because policy is a local that is gone once this function returns.
    app.go([&app, text] { showNotification(app, "Vantor reboot required", text); });
  }
}

// Nothing happens unless the user confirms the dialog.
void handleRebootNeeded(App& app) {
  if (!confirmDialog(app, "Vantor Agent",
                     "Reboot this computer now?\n\nSave any open work before continuing."))
    return;
  logLine("OS reboot requested via reboot-required tray item");
  CommandSpec job;
  job.program = "osascript";
  job.args = {"-e", "tell application \"System Events\" to restart"};
  // start only launches the command, so only a failure to launch it is logged here.
  if (std::string err = app.runner.start(job); !err.empty())
    logf("OS reboot request failed: %s", err.c_str());
}

void handleRebootDefer(App& app, int index) {
  const AgentConfig cfg = getConfig(app);
  if (cfg.hostname.empty()) {
    notifyAgent(app, "Agent not configured yet — try again in a minute.");
    return;
  }
  AgentStatus status;
  {
    std::lock_guard lock(app.stateMu);
    status = app.lastStatus;
  }
  // A stale menu can ask for a slot that no longer exists, for example index 2 when only two
  // options remain. Clearing the fetch time makes the next tick fetch the policy at once.
  if (!status.canDefer || index < 0 || static_cast<size_t>(index) >= status.deferralOptionsMinutes.size()) {
    notifyAgent(app, "That reboot deferral is no longer available. Refreshing policy.");
    std::lock_guard lock(app.stateMu);
    app.lastRebootPolicyFetch = MonoTime{};
    return;
  }
  const int64_t duration = status.deferralOptionsMinutes[static_cast<size_t>(index)];
  // The same requirement and length reuse the stored ID. A retry after a failed post is thereby
  // seen by the server as the same deferral.
  RebootPendingResult stored = loadOrCreateRebootPending(app, status.requirementID, duration);
  if (!stored.error.empty()) {
    notifyAgent(app, "Deferral could not be safely saved for retry.");
    logf("reboot deferral persistence error: %s", stored.error.c_str());
    return;
  }
  const rebootDeferralPending& pending = stored.pending;
  logf("Reboot deferral requested: duration_minutes=%lld", static_cast<long long>(duration));

  // Every field is sent as text: a 60-minute deferral sends "60".
  PostReply reply = postJSON(app, "/api/reboot-deferral/" + pathEscape(cfg.hostname),
                             {{"duration_minutes", std::to_string(duration)},
                              {"client_request_id", pending.clientRequestID},
                              {"requested_at", pending.requestedAt},
                              {"endpoint_username", status.primaryUser}});
  if (!reply.ok()) {
    // The error may quote the server's reply: one short line, in the notice and in the log.
    const std::string why = oneLineExcerpt(reply.error);
    notifyAgent(app, "Deferral failed: " + why);
    logf("reboot deferral error: %s", why.c_str());
    return;
  }

  // remaining_defers is optional. A reply that is not an object is handled as if the field were
  // absent.
  auto it = reply.object.is_object() ? reply.object.find("remaining_defers") : reply.object.end();
  if (it != reply.object.end() && it->is_number()) {
    const int64_t remaining = numberToInt(*it);
    {
      std::lock_guard lock(app.stateMu);
      app.lastStatus.remainingDefers = remaining;
      app.rebootPolicyStatus.remainingDefers = remaining;
      // At zero, deferral is switched off in both copies, so the menu follows before the forced
      // fetch arrives.
      if (remaining == 0) {
        app.lastStatus.canDefer = false;
        app.rebootPolicyStatus.canDefer = false;
      }
      app.lastRebootPolicyFetch = MonoTime{};
    }
    logf("Reboot deferral accepted, remaining defers: %lld", static_cast<long long>(remaining));
  } else {
    logLine("Reboot deferral accepted (remaining_defers not in response)");
  }

  // Runs after any accepted reply, with or without remaining_defers.
  removePendingIfOurs(app, pending.clientRequestID);
  // Hidden before the notification, which may take a while, so that a second click cannot
  // defer again; the next status refresh shows them again if the policy still allows it.
  app.menu.menuDefer1h.hide();
  app.menu.menuDefer7pm.hide();
  app.menu.menuDeferTomorrow.hide();
  notifyAgent(app, "Reboot deferred. The advisory will reappear when the next deadline approaches.");
}

RebootPendingResult loadOrCreateRebootPending(App& app, const std::string& requirementID,
                                              int64_t durationMinutes) {
  const std::string& path = app.paths.rebootDeferralPendingPath;
  std::lock_guard lock(app.rebootPendingMu);
  RebootPendingResult out;
  // The stored record is reused only if the requirement, the length and a non-empty ID all match.
  // Otherwise a new ID replaces it.
  if (readPending(path, out.pending) && out.pending.requirementID == requirementID &&
      out.pending.durationMinutes == durationMinutes && !out.pending.clientRequestID.empty())
    return out;

  RebootRequestID id = newRebootClientRequestID();
  if (!id.error.empty()) {
    // On a random source failure, nothing is written and an empty record is returned with the
    // error.
    out.pending = {};
    out.error = id.error;
    return out;
  }
  out.pending.requirementID = requirementID;
  out.pending.clientRequestID = id.id;
  out.pending.requestedAt = rfc3339UTCNano(app.clock.nowUnixNanos());
  out.pending.durationMinutes = durationMinutes;
  // Mode 0600 limits the file to its owner. A write error is returned together with the new
  // record, and handleRebootDefer then stops before posting.
  out.error = writeFile(path, encodePending(out.pending), 0600);
  return out;
}

RebootRequestID newRebootClientRequestID() {
  unsigned char buf[16];
  // RAND_bytes returns 1 only on success. On failure the first queued error text is used, or the
  // fixed message when the queue is empty.
  if (RAND_bytes(buf, sizeof buf) != 1) {
    char msg[256] = "random source unavailable";
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, msg, sizeof msg);
    return {{}, msg};
  }
  // 16 bytes give 32 hex digits after the prefix.
  return {"reboot-" + hexLower(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf)), {}};
}

}  // namespace vt
