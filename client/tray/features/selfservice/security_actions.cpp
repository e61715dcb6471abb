/*
 * doSecurityAction checks a key against an allow-list, POSTs it with agent authorization to the
 * local agent, and reports the acceptance or refusal. When the agent returns a command id, it
 * starts watchSecurityActionReceipt on another task. The watcher reads status.json every 5 s
 * through securityActionReceipt, which looks in last_commands for a completed record with that id.
 * It then reports success or failure by exit code, or a still-running notice once its limit
 * passes: 3 h for a full scan, 30 min otherwise.
 */
#include "features/selfservice/security_actions.h"

#include <utility>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/agent_access.h"
#include "services/app.h"
#include "services/notifications.h"

namespace vt {

namespace {

constexpr const char* kSecurityTitle = "Vantor Security";
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr size_t kSecurityReplyCap = 4096;
constexpr Duration kCheckEvery = 5s;

// The allow-list: nothing else ever reaches the agent.
constexpr std::pair<const char*, const char*> kLabels[] = {
    {"posture", "Security posture check"},        {"quick_scan", "Quick malware scan"},
    {"full_scan", "Full malware scan"},           {"verify_protection", "Protection validation"},
    {"ransomware_selftest", "Corvane self-test"},
};

struct ActionResponse {
  std::string status;
  std::string error;
  int64_t commandID = 0;
};

void decodeFields(json::Fields& f, ActionResponse& r) {
  f("status", r.status)("error", r.error)("command_id", r.commandID);
}

struct StatusReceipts {
  std::vector<SecurityCommandRecord> lastCommands;
};

void decodeFields(json::Fields& f, StatusReceipts& r) { f("last_commands", r.lastCommands); }

}  // namespace

std::string securityActionLabel(const std::string& key) {
  // Exact, case-sensitive match against the keys; "Quick_Scan" is not allowed.
  for (const auto& [k, label] : kLabels) {
    if (key == k) return label;
  }
  return {};
}

std::optional<SecurityCommandRecord> securityActionReceipt(const std::string& statusText, int64_t commandID) {
  // Ids of 0 or less have no receipt, so default-zero records are never matched.
  if (commandID <= 0) return std::nullopt;
  StatusReceipts receipts;
  // An undecodable status file gives no receipt; the watcher simply tries again on its next check.
  if (!json::decode(statusText, receipts).empty()) return std::nullopt;
  // Scanned from the end so that the latest record with the id wins.
  for (auto it = receipts.lastCommands.rbegin(); it != receipts.lastCommands.rend(); ++it) {
    // A record whose completed_at is blank is treated as still running.
    if (it->commandID == commandID && !trimSpace(it->completedAt).empty()) return *it;
  }
  return std::nullopt;
}

void doSecurityAction(App& app, const std::string& action) {
  // The trimmed key is what is sent: " quick_scan " goes out as "quick_scan".
  const std::string key = trimSpace(action);
  const std::string label = securityActionLabel(key);
  if (label.empty()) {
    showOutcomeNotification(app, kSecurityTitle, "Unknown security action was blocked.");
    return;
  }
  HttpRequest req;
  req.method = "POST";
  req.url = app.endpoints.agentBase + "/tray/v1/security-action";
  json::Json body = {{"action", key}};
  req.body = body.dump();
  req.hasBody = true;
  req.timeout = kRequestTimeout;
  req.maxBody = kSecurityReplyCap;
  req.setHeader("Content-Type", "application/json");
  localctl::AuthorizeAgentRequest(req, ipc::agentAccess(app));

  const HttpResponse resp = app.http.send(req);
  if (!resp.ok()) {
    showOutcomeNotification(app, kSecurityTitle, label + " failed: agent is not responding.");
    return;
  }
  // A reply that is not the expected object counts as one without fields: a refusal then gives its
  // status, an acceptance (204 without a body, say) reads as queued, without a receipt to watch.
  ActionResponse reply;
  json::Parsed parsed = json::parseText(resp.body);
  std::string unreadable = parsed.error;
  if (unreadable.empty() && !parsed.value.is_object()) unreadable = "not a JSON object";
  if (unreadable.empty()) unreadable = json::decodeParsed(std::move(parsed.value), reply);
  if (!unreadable.empty()) {
    // Reset so that fields decoded before an error are not used.
    reply = {};
    logf("Security action %s: the agent's reply (HTTP %ld, %zu bytes) could not be read: %s", key.c_str(),
         resp.status, resp.body.size(), oneLineExcerpt(unreadable).c_str());
  }
  if (resp.status < 200 || resp.status > 299) {
    // The agent's own words, on one bounded line.
    std::string why = oneLineExcerpt(reply.error);
    if (why.empty()) why = "request returned HTTP " + std::to_string(resp.status);
    showOutcomeNotification(app, kSecurityTitle, label + " failed: " + why);
    return;
  }
  // Underscores become spaces: status "queued_offline" shows as "Quick malware scan queued
  // offline.".
  std::string word = oneLineExcerpt(reply.status);
  for (char& c : word) {
    if (c == '_') c = ' ';
  }
  if (word.empty()) word = "queued";
  showOutcomeNotification(app, kSecurityTitle, label + " " + word + ".");
  if (reply.commandID > 0) {
    const Duration limit = key == "full_scan" ? Duration(3h) : Duration(30min);
    // The id, label and limit are copied into the task, which outlives this call.
    app.go([&app, id = reply.commandID, label, limit] { watchSecurityActionReceipt(app, id, label, limit); });
  }
}

void watchSecurityActionReceipt(App& app, int64_t commandID, const std::string& label, Duration limit) {
  // The deadline is fixed at the start, so slow reads do not extend it.
  const MonoTime deadline = app.clock.mono() + limit;
  MonoTime next = app.clock.mono();
  while (!app.stop.stopRequested()) {
    std::string text;
    // A missing or oversized status file leaves text empty, which yields no receipt.
    if (auto content = readFileBounded(app.paths.statusPath, kAgentFileMaxBytes)) text = std::move(*content);
    if (auto receipt = securityActionReceipt(text, commandID)) {
      showOutcomeNotification(app, kSecurityTitle,
                              receipt->exitCode == 0
                                  ? label + " completed. Open Security Status for the detection receipt."
                                  : label + " failed. Open Security Status for details.");
      return;
    }
    // Checked after the receipt, so a receipt found just past the deadline is still reported as
    // finished.
    if (app.clock.mono() > deadline) {
      showOutcomeNotification(
          app, kSecurityTitle,
          label + " is still running or awaiting delivery. Results will appear in Security Status.");
      return;
    }
    // Due times stay on a 5 s grid from the start: with next at 5 and now at 12, the check runs at
    // once at 12 and the grid continues from there.
    next += kCheckEvery;
    const MonoTime now = app.clock.mono();
    if (next < now) next = now;  // missed checks are not made up
    // To the due time rather than for what is left of it: a sleep that begins late wakes on time.
    if (next > now && !app.clock.sleepUntil(next, app.stop)) return;
  }
}

}  // namespace vt
