#include "features/clouddrive/drive_actions.h"

#include <memory>

#include "services/app.h"
#include "base/json.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/drive_status.h"
#include "features/clouddrive/pending.h"
#include "features/clouddrive/transitions.h"
#include "services/agent_commands.h"
#include "services/notifications.h"

namespace vt {

namespace {

constexpr const char* kTitle = "Vantor Agent";
constexpr Duration kStillWorkingAfter = 10s;
constexpr Duration kWaitTick = 400ms;
constexpr Duration kAgentStartGrace = 2s;
constexpr Duration kDefaultWait = 180s;
constexpr Duration kSecondRefreshAfter = 2s;

struct Prefix {
  const char* text;
  const char* pendingLabel;
};
constexpr Prefix kPrefixes[] = {{"__CLOUD_DRIVE_MOUNT__", "connecting"},
                                {"__CLOUD_DRIVE_UNMOUNT__", "disconnecting"},
                                {"__CLOUD_DRIVE_RECONNECT__", "reconnecting"},
                                {"__CLOUD_DRIVE_REPAIR__", "reconnecting"}};

const Prefix* matchPrefix(std::string_view command) {
  for (const Prefix& p : kPrefixes)
    if (hasPrefix(command, p.text)) return &p;
  return nullptr;
}

// The agent's text as a notice shows it: on one line, and over limit bytes cut to limit - 3 bytes
// and "...".
std::string shownExcerpt(const std::string& s, size_t limit) {
  return s.size() > limit ? oneLineExcerpt(s, limit - 3) : escapeControls(s);
}

// What the agent answered to a long action, read as the JSON object it sends.
struct ReplyMarkers {
  bool accepted = false;  // carried out in the background
  bool done = false;      // finished already (an empty reply too)
};
ReplyMarkers readReply(const std::string& text) {
  if (text.empty()) return {false, true};
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  auto isTrue = [&](const char* key) {
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_boolean() && it->get<bool>();
  };
  return {isTrue("accepted"), isTrue("ok")};
}

// What the waiter hands to the worker: its result, then the end signal.
struct WaitHandOver {
  StopToken ended;
  DriveWaitResult result;
};

void actionWorker(App& app, const std::string& label, const std::string& driveID, uint64_t token,
                  const std::string& command, const std::string& pendingLabel) {
  const MonoTime start = app.clock.mono();
  struct OnExit {
    App& app;
    const std::string& label;
    const std::string& driveID;
    uint64_t token;
    MonoTime start;
    ~OnExit() {
      if (!driveID.empty()) clearCloudDrivePending(app, driveID, token);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(app.clock.mono() - start).count();
      logf("tray_cloud_drive_action label=%s drive_id=%s elapsed_ms=%lld", quoteQ(label).c_str(),
           quoteQ(driveID).c_str(), static_cast<long long>(ms));
    }
  } onExit{app, label, driveID, token, start};

  CommandReply reply = runAgentDispatchCommandResult(app, label, command);
  if (!reply.ok()) {
    // The error is already cut for showing: the agent's JSON is read from its whole reply (empty
    // only when the agent did not answer).
    const std::string& said = reply.text.empty() ? reply.error : reply.text;
    showOutcomeNotification(app, kTitle, cloudDriveActionFailureMessage(label, command, said));
    requestCloudDriveMenuRefresh(app);
    return;
  }
  const std::string text = trimSpace(reply.text);
  const ReplyMarkers markers = readReply(text);
  if (markers.accepted && !driveID.empty()) {
    auto handOver = std::make_shared<WaitHandOver>();
    const Duration deadline = cloudDriveDispatchTimeout(command);
    auto wait = [&app, handOver, driveID, pendingLabel, deadline] {
      handOver->result = waitCloudDriveOperationDone(app, driveID, pendingLabel, deadline);
      handOver->ended.requestStop();
    };
    // Without a task of its own the wait runs here, and the still-working notices are skipped.
    if (!app.go(wait)) wait();
    // sleepFor returns false once the waiter has signalled its end.
    if (app.clock.sleepFor(kStillWorkingAfter, handOver->ended)) {
      // Ten seconds after the start notice, always within its 30-second gap: the user is waiting
      // on this action, so the notice takes the path of its outcomes.
      showOutcomeNotification(app, kTitle, label + " is still working in the background…");
      requestCloudDriveMenuRefresh(app);
      while (app.clock.sleepFor(1min, handOver->ended)) {
      }
    }
    // The waiter also ends when the tray is quitting; then nobody is told anything.
    if (app.stop.stopRequested()) return;
    const DriveWaitResult& r = handOver->result;
    if (r.done)
      showOutcomeNotification(app, kTitle, label + " done.");
    else if (!r.error.empty())
      showOutcomeNotification(app, kTitle, cloudDriveActionFailureMessage(label, command, r.error));
    else
      showOutcomeNotification(app, kTitle, label + " timed out waiting for agent.");
  } else if (markers.done) {
    showOutcomeNotification(app, kTitle, label + " done.");
  } else {
    showOutcomeNotification(app, kTitle, label + ": " + shownExcerpt(text, 160));
  }
  requestCloudDriveMenuRefresh(app);
  if (!app.sleep(kSecondRefreshAfter)) return;
  requestCloudDriveMenuRefresh(app);
}

}  // namespace

std::string cloudDriveIDFromCmdline(std::string_view command) {
  const Prefix* p = matchPrefix(command);
  return p ? trimSpace(command.substr(std::string_view(p->text).size())) : std::string();
}

std::string cloudDrivePendingLabel(std::string_view command) {
  const Prefix* p = matchPrefix(command);
  return p ? p->pendingLabel : "working";
}

std::string cloudDriveActionFailureMessage(const std::string& label, const std::string& command,
                                           const std::string& message) {
  std::string m = trimSpace(message);
  if (auto parsed = json::parse(m); parsed && parsed->is_object()) {
    // The agent's JSON is never shown as it stands: only its error text, or a number or word it
    // gives as the error.
    auto it = parsed->find("error");
    if (it == parsed->end() || it->is_null() || it->is_object() || it->is_array())
      m.clear();
    else
      m = trimSpace(it->is_string() ? it->get<std::string>() : it->dump());
  }
  if (hasPrefix(command, "__CLOUD_DRIVE_UNMOUNT__") &&
      toLower(m).find("still mounted") != std::string::npos) {
    const std::string marker = "busy processes:";
    const size_t at = toLower(m).find(marker);
    if (at != std::string::npos) {
      const std::string who = trimSpace(std::string_view(m).substr(at + marker.size()));
      if (!who.empty())
        return "Disconnect failed: Drive is in use by " + shownExcerpt(who, 180) +
               ". Close those apps or files, then try Disconnect again.";
    }
    return "Disconnect failed: Drive is busy and still mounted. Close open Finder windows or files, then try "
           "Disconnect again.";
  }
  if (m.empty()) m = "unknown error";
  return label + " failed: " + shownExcerpt(m, 180);
}

void runCloudDriveActionAsync(App& app, const std::string& label, const std::string& command) {
  const std::string driveID = cloudDriveIDFromCmdline(command);
  const std::string pendingLabel = cloudDrivePendingLabel(command);
  uint64_t token = 0;
  if (!driveID.empty()) {
    if (const std::string op = cloudDriveAgentOperation(app, driveID); !op.empty()) {
      showOutcomeNotification(app, kTitle, cloudDrivePendingStateLabel(op) + " already in progress");
      return;
    }
    const PendingClaim claim = claimCloudDrivePending(app, driveID, pendingLabel, app.clock.mono());
    if (!claim.ok) {
      std::string p = getCloudDrivePending(app, driveID);
      if (p.empty()) p = pendingLabel;
      showOutcomeNotification(app, kTitle, cloudDrivePendingStateLabel(p) + " already in progress");
      return;
    }
    token = claim.token;
    requestCloudDriveMenuRefresh(app);
  }
  // The start notice answers the click like the outcome does.
  showOutcomeNotification(app, kTitle, label + "…");
  auto work = [&app, label, driveID, token, command, pendingLabel] {
    actionWorker(app, label, driveID, token, command, pendingLabel);
  };
  // Without a task of its own the action runs on the caller's, which is a background task too:
  // the drive's pending state is then still settled by the worker.
  if (!app.go(work)) work();
}

DriveWaitPass cloudDriveWaitPass(DriveWaitMemory& m, const CloudDriveSnaps& snaps, const std::string& driveID,
                                 const std::string& pendingLabel, Duration elapsed) {
  DriveWaitPass pass;
  const cloudDriveSnap* d = snaps.ok() ? findCloudDrive(snaps.drives, driveID) : nullptr;
  if (!d) return pass;  // unreadable, or the drive is not listed: keep polling
  if (!d->lastError.empty()) m.lastErr = d->lastError;
  pass.op = trimSpace(d->operation);
  if (!pass.op.empty()) {
    pass.opChanged = pass.op != m.lastOp;
    m.lastOp = pass.op;
    m.seen = true;
    return pass;
  }
  // The agent may not have started yet.
  if (!m.seen && elapsed < kAgentStartGrace) return pass;
  pass.finished = true;
  if (pendingLabel == "connecting" || pendingLabel == "reconnecting" || pendingLabel == "working") {
    pass.result = d->mounted ? DriveWaitResult{true, ""}
                             : DriveWaitResult{false, m.lastErr.empty() ? "drive did not mount" : m.lastErr};
  } else if (pendingLabel == "disconnecting") {
    pass.result = !d->mounted ? DriveWaitResult{true, ""}
                              : DriveWaitResult{false, m.lastErr.empty() ? "drive still mounted" : m.lastErr};
  } else {
    pass.result = {true, ""};
  }
  return pass;
}

DriveWaitResult waitCloudDriveOperationDone(App& app, const std::string& driveID,
                                            const std::string& pendingLabel, Duration timeout) {
  const MonoTime start = app.clock.mono();
  const MonoTime deadline = start + (timeout > Duration::zero() ? timeout : kDefaultWait);
  DriveWaitMemory memory;
  for (;;) {
    const CloudDriveSnaps snaps = readCloudDriveSnaps(app);
    const MonoTime now = app.clock.mono();
    DriveWaitPass pass = cloudDriveWaitPass(memory, snaps, driveID, pendingLabel, now - start);
    if (pass.finished) return pass.result;
    if (!pass.op.empty()) {
      if (pass.opChanged) requestCloudDriveMenuRefresh(app);
      setCloudDriveAgentPendingAt(app, driveID, pass.op, now);
    }
    if (app.clock.mono() > deadline) return {false, memory.lastErr};
    if (!app.sleep(kWaitTick)) return {false, memory.lastErr};
  }
}

}  // namespace vt
