/*
 * Runs the dialog-driven settings flows. openCloudDriveSettings picks a drive and then an action,
 * starting long commands on background tasks with app.go. openCacheSettings asks for the mode,
 * four bounded integers, a bandwidth limit and a directory, then posts them to the agent.
 * postCloudDrivePolicy posts a policy payload for one drive. Both posts go through postToAgent,
 * which bounds the wait and the reply size, and each post ends in one outcome notification.
 * openCloudDriveLogs opens the agent's log viewer and passes the local token through a short-lived
 * private page rather than the command line.
 */
#include "features/clouddrive/settings.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "services/app.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "features/clouddrive/show_folder.h"
#include "services/agent_access.h"
#include "localctl/agent_client.h"
#include "services/admin_lock.h"
#include "services/agent_commands.h"
#include "services/desktop.h"
#include "services/dialogs.h"
#include "services/notifications.h"

namespace vt {

namespace {

constexpr const char* kSettingsTitle = "Cloud Drive Settings";
// The agent answers settings at once; a hung agent must not hold the dialog's task for ever.
constexpr std::chrono::seconds kSettingsTimeout{30};
// The reply body is read up to 64 KiB; notifications show at most kShownReply bytes of it.
constexpr size_t kReplyLimit = 64 * 1024;
constexpr size_t kShownReply = 240;
// The forwarding page is deleted after this time, so the browser must have loaded it by then.
constexpr Duration kLauncherLifetime = 60s;

struct CachePrompt {
  const char* prompt;
  const char* key;
  int64_t max;       // integer fields: the largest value the agent is sent
  const char* what;  // integer fields: how the range error names the field
};
// The order must match current in openCacheSettings, because values[i] and current[i] pair up with
// kIntPrompts[i].
constexpr CachePrompt kIntPrompts[] = {
    {"Max cache size (GB). Leave blank = server default:", "cache_max_gb", 1'000'000, "Max cache size (GB)"},
    {"Cache purge age (hours). Leave blank = server default:", "purge_age_hours", 87'600,
     "Cache purge age (hours)"},
    {"Read-ahead buffer (MB). Leave blank = server default:", "buffer_mb", 65'536, "Read-ahead buffer (MB)"},
    {"Poll interval (seconds). Leave blank = server default:", "poll_interval_secs", 86'400,
     "Poll interval (seconds)"},
};

// Zero means the server default and is shown as a blank field.
std::string intDefault(int64_t v) { return v == 0 ? std::string() : std::to_string(v); }

// The reply body as one bounded line for a notification: over kShownReply bytes, cut to leave
// room for the mark.
std::string shownReply(const std::string& body) {
  const std::string out = trimSpace(body);
  // For example, a 300-byte body is cut by oneLineExcerpt to 237 bytes; a shorter body only has
  // its control characters escaped.
  return out.size() > kShownReply ? oneLineExcerpt(out, kShownReply - 3) : escapeControls(out);
}

struct AgentPost {
  std::string buildError;      // the request could not be built
  std::string transportError;  // no answer
  long status = 0;
  std::string reason;  // as the agent sent it
  std::string body;
};

// At most one of buildError and transportError is set. A non-2xx status is not an error here; each
// caller judges the status itself.
AgentPost postToAgent(App& app, const std::string& path, const json::Json& body) {
  AgentPost out;
  // The replace handler substitutes invalid UTF-8 instead of throwing during dump.
  localctl::AgentRequest built = localctl::NewAgentRequest(
      "POST", path, body.dump(-1, ' ', false, json::Json::error_handler_t::replace), ipc::agentAccess(app));
  if (!built.ok()) {
    out.buildError = built.error;
    return out;
  }
  built.request.timeout = kSettingsTimeout;
  built.request.maxBody = kReplyLimit;
  HttpResponse resp = app.http.send(built.request);
  if (!resp.ok()) {
    out.transportError = resp.error;
    return out;
  }
  out.status = resp.status;
  out.reason = resp.reason;
  out.body = resp.body;
  return out;
}

// Gives 8 random bytes as 16 lowercase hex characters, or the process id if RAND_bytes fails.
std::string randomSuffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::to_string(::getpid());
  return hexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

void openAgentSettings(App& app) {
  DialogAnswer area =
      promptChoose(app, "Vantor Agent Settings", "Choose a settings area:", {"Cloud Drives"}, "Cloud Drives");
  if (area.ok && area.text == "Cloud Drives") openCloudDriveSettings(app);
}

std::string cloudDriveSettingsDriveLabel(const cloudDriveSnap& s) {
  // A blank name falls back to the drive id.
  const std::string name = trimSpace(s.name).empty() ? s.id : s.name;
  return name + " — " + cloudDriveSnapProtocol(s) + " — " + (s.mounted ? "Connected" : "Disconnected");
}

std::vector<std::string> cloudDriveSettingsDriveLabels(const std::vector<cloudDriveSnap>& drives) {
  std::vector<std::string> labels;
  for (const auto& d : drives) {
    const std::string base = cloudDriveSettingsDriveLabel(d);
    std::string label = base;
    // Repeated labels get a counter: if three drives share the label L, the list becomes L, "L
    // (2)", "L (3)".
    for (int n = 2; std::find(labels.begin(), labels.end(), label) != labels.end(); ++n)
      label = base + " (" + std::to_string(n) + ")";
    labels.push_back(label);
  }
  return labels;
}

std::optional<size_t> cloudDriveChosenIndex(const std::vector<std::string>& labels,
                                            const std::string& answer) {
  // The dialog hands the entry back trimmed; the entries are compared the same way.
  const std::string chosen = trimSpace(answer);
  // The first label that matches wins, which the numbered suffixes make unambiguous.
  for (size_t i = 0; i < labels.size(); ++i)
    if (trimSpace(labels[i]) == chosen) return i;
  return std::nullopt;
}

std::string cloudDriveSettingsSummary(const cloudDriveSnap& s) {
  const std::string mode = trimSpace(s.connectionMode);
  return s.name + "\nProtocol: " + cloudDriveSnapProtocol(s) +
         "\nState: " + (s.mounted ? "Connected" : "Disconnected") +
         "\nMode: " + (mode.empty() ? "server default" : mode) +
         "\nCache: " + (s.cacheMaxGB > 0 ? std::to_string(s.cacheMaxGB) + " GB" : "server default") + "\n" +
         (s.lastError.empty() ? "LAN first, then NetBird/connector fallback according to policy."
                              : "Last error: " + s.lastError) +
         "\n\nChoose an action:";
}

std::vector<std::string> cloudDriveSettingsActions(const cloudDriveSnap& s) {
  return {s.mounted ? "Disconnect" : "Connect",
          "Show Folder",
          "Refresh index",
          "Reconnect / Repair",
          "View Logs",
          "Cache Settings (admin)",
          "Close"};
}

void openCloudDriveSettings(App& app) {
  CloudDriveSnaps snaps = readCloudDriveSnaps(app);
  // An unreadable snapshot and an empty drive list get the same notice.
  if (!snaps.ok() || snaps.drives.empty()) {
    showOutcomeNotification(
        app, kSettingsTitle,
        "No Cloud Drives are configured on this machine yet. Use Sync Now after assigning a "
        "drive from RMM.");
    return;
  }
  const std::vector<std::string> labels = cloudDriveSettingsDriveLabels(snaps.drives);
  DialogAnswer picked =
      promptChoose(app, kSettingsTitle, "Choose a drive to manage:", labels, labels.front());
  if (!picked.ok) return;
  const std::optional<size_t> index = cloudDriveChosenIndex(labels, picked.text);
  if (!index) {
    logf("Cloud Drive Settings: the chosen entry %s names no drive", quoteQ(picked.text).c_str());
    return;
  }
  // The drive is copied, so the task lambdas below can capture it by value after snaps goes away.
  const cloudDriveSnap drive = snaps.drives[*index];
  const std::vector<std::string> actions = cloudDriveSettingsActions(drive);
  DialogAnswer action =
      promptChoose(app, kSettingsTitle, cloudDriveSettingsSummary(drive), actions, actions.front());
  if (!action.ok || action.text == "Close") return;

  const std::string& a = action.text;
  // Command actions and Show Folder run on background tasks and this dialog returns at once; View
  // Logs and Cache Settings run on the current task.
  auto command = [&app](std::string label, std::string cmd) {
    app.go([&app, label = std::move(label), cmd = std::move(cmd)] { runApprovedCommand(app, label, cmd); });
  };
  if (a == "Connect") {
    command("Connect", "__CLOUD_DRIVE_MOUNT__" + drive.id);
  } else if (a == "Disconnect") {
    command("Disconnect", "__CLOUD_DRIVE_UNMOUNT__" + drive.id);
  } else if (a == "Show Folder") {
    app.go([&app, drive] { showCloudDriveFolder(app, drive); });
  } else if (a == "Refresh index") {
    command("Refresh index", "__CLOUD_DRIVE_INDEX__" + drive.id);
  } else if (a == "Reconnect / Repair") {
    command("Reconnect / Repair", "__CLOUD_DRIVE_RECONNECT__" + drive.id);
  } else if (a == "View Logs") {
    openCloudDriveLogs(app, drive.id);
  } else if (a == "Cache Settings (admin)") {
    // Cache Settings checks the admin lock again here, because the unlock may have ended while the
    // dialogs were open.
    if (adminCheckOrWarn(app)) openCacheSettings(app, drive);
  } else {
    logf("Cloud Drive Settings: unknown action %s", quoteQ(a).c_str());
  }
}

// Reads an optional sign and the digits up to the first non-digit, ignoring any trailing text; for
// example, "12 GB" gives 12. A blank answer gives 0, which is the server default.
std::optional<int64_t> parseLeadingInt(std::string_view answer) {
  const std::string text = trimSpace(answer);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
  // Accumulated as a negative number, which reaches the lowest int64 too.
  int64_t value = 0;
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // This guards value*10 - digit against overflow. With digit 8, (lowest+8)/10 truncates to
    // -922337203685477580, and that value times ten minus 8 is exactly lowest.
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // A positive magnitude equal to lowest cannot be negated: "9223372036854775808" is refused,
  // while "-9223372036854775808" gives lowest.
  if (value == lowest) return std::nullopt;
  return -value;
}

void openCacheSettings(App& app, const cloudDriveSnap& drive) {
  const std::string title = "Cache Settings — " + drive.name;
  // An empty stored mode preselects "smart".
  const std::string mode = drive.connectionMode.empty() ? "smart" : drive.connectionMode;
  DialogAnswer chosen = promptChoose(app, title,
                                     "Connection mode:\n  online = stream only\n  smart = on-demand cache\n  "
                                     "integrated = full offline cache",
                                     {"online", "smart", "integrated"}, mode);
  if (!chosen.ok) return;

  const int64_t current[] = {drive.cacheMaxGB, drive.purgeAgeHours, drive.bufferMB, drive.pollIntervalSecs};
  // Any Cancel returns before anything is posted, so the fields already answered are discarded.
  int64_t values[std::size(kIntPrompts)] = {};
  for (size_t i = 0; i < std::size(kIntPrompts); ++i) {
    const CachePrompt& field = kIntPrompts[i];
    std::string prompt = field.prompt;
    std::string answer = intDefault(current[i]);
    for (;;) {
      DialogAnswer a = promptInput(app, title, prompt, answer);
      if (!a.ok) return;
      const std::optional<int64_t> n = parseLeadingInt(a.text);
      // What the agent stored is taken as it is, so that a drive can always be saved as shown.
      if (n && (*n == current[i] || (*n >= 0 && *n <= field.max))) {
        values[i] = *n;
        break;
      }
      // Asked again at once, with the reason and what was typed, so no other answer is lost.
      prompt = std::string(field.what) + " must be a whole number from 0 to " + std::to_string(field.max) +
               ".\n\n" + field.prompt;
      answer = a.text;
    }
  }
  DialogAnswer bw =
      promptInput(app, title, "Bandwidth limit (e.g. 10M, 1G). Leave blank = unlimited:", drive.bwlimit);
  if (!bw.ok) return;
  DialogAnswer dir =
      promptInput(app, title, "Custom cache directory path. Leave blank = default:", drive.cacheDir);
  if (!dir.ok) return;

  // The body is built in order and then reparsed, because postToAgent takes a json::Json.
  json::OrderedJson body = json::OrderedJson::object();
  body["drive_id"] = drive.id;
  body["connection_mode"] = chosen.text;
  for (size_t i = 0; i < std::size(kIntPrompts); ++i) body[kIntPrompts[i].key] = values[i];
  body["bwlimit"] = trimSpace(bw.text);
  body["cache_dir"] = trimSpace(dir.text);

  const AgentPost r = postToAgent(app, "/cloud-drive/cache-config", json::Json::parse(body.dump()));
  if (!r.buildError.empty()) {
    showOutcomeNotification(app, "Cache settings failed", r.buildError);
  } else if (!r.transportError.empty()) {
    showOutcomeNotification(app, "Cache settings failed", "Could not reach local agent: " + r.transportError);
  } else if (r.status == 200) {
    showOutcomeNotification(app, "Cache settings saved", drive.name + " cache settings updated.");
  } else {
    showOutcomeNotification(app, "Cache settings failed", shownReply(r.body));
  }
}

void postCloudDrivePolicy(App& app, const json::Json& payload, const cloudDriveSnap& drive) {
  // A payload that is not an object is replaced by an empty object, so the post then carries only
  // drive_id.
  json::Json body = payload.is_object() ? payload : json::Json::object();
  body["drive_id"] = drive.id;
  const AgentPost r = postToAgent(app, "/cloud-drive/policy", body);
  if (!r.buildError.empty()) {
    showOutcomeNotification(app, "Connection policy failed", r.buildError);
  } else if (!r.transportError.empty()) {
    showOutcomeNotification(app, "Connection policy failed",
                            "Could not reach local agent: " + r.transportError);
  } else if (r.status >= 200 && r.status <= 299) {
    showOutcomeNotification(app, "Connection policy saved", drive.name + " connection options updated.");
  } else {
    const std::string text = shownReply(r.body);
    // With an empty body, the status and reason are shown instead, for example "503 Service
    // Unavailable", or just "503" when the reason is empty.
    showOutcomeNotification(app, "Connection policy failed",
                            text.empty() ? trimSpace(std::to_string(r.status) + " " + r.reason) : text);
  }
}

std::string cloudDriveLogViewerURL(const std::string& base, const std::string& driveID,
                                   const std::string& token) {
  // The drive id is URL-escaped into the query. The token goes after "#tk=", in the fragment,
  // which browsers do not send in the request.
  std::string url = base + "/cloud-drive/log-viewer?scope=all";
  if (const std::string id = trimSpace(driveID); !id.empty()) url += "&drive_id=" + queryEscape(id);
  if (!token.empty()) url += "#tk=" + queryEscape(token);
  return url;
}

void openCloudDriveLogs(App& app, const std::string& driveID) {
  const std::string token = localctl::ReadLocalToken("", ipc::agentHost(app));
  const std::string base = app.endpoints.agentBase;
  if (token.empty()) {
    openURL(app, cloudDriveLogViewerURL(base, driveID, ""));
    return;
  }
  // On a command line the token would be readable by every user of the machine (ps): the browser
  // gets a private page that forwards to the viewer instead, replacing itself in the history.
  std::string err =
      app.paths.userStateDir.empty() ? "no home directory" : makeDirs(app.paths.userStateDir, 0700);
  const std::string page = joinPath(app.paths.userStateDir, "cloud-drive-logs-" + randomSuffix() + ".html");
  if (err.empty()) {
    // Dumping the URL as JSON gives a quoted and escaped string literal that can sit inside the
    // script.
    const std::string target = json::Json(cloudDriveLogViewerURL(base, driveID, token)).dump();
    err = writeFileAtomic(
        page,
        "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
        "<title>Cloud Drive logs</title><script>location.replace(" +
            target + ");</script>\n",
        0600);
  }
  // Any failure, including a missing state directory, falls back to opening the viewer without the
  // token.
  if (!err.empty()) {
    logf("Cloud drive log viewer opens without its token: %s", err.c_str());
    openURL(app, cloudDriveLogViewerURL(base, driveID, ""));
    return;
  }
  openFile(app, page);
  // The background task keeps its own copy of page and deletes the file after kLauncherLifetime.
  app.go([&app, page] {
    app.sleep(kLauncherLifetime);
    std::remove(page.c_str());
  });
}

}  // namespace vt
